/*
 * Builds a single card of download defaults, pairing a title and description with a pop-up for
 * each setting. The choices are listed here as text key and stored value; SettingsPopUp::bound
 * receives them with the settings object, getter, setter and change signal, and the view keeps
 * just the pointers. Texts are looked up while the pane is built, so a new interface language
 * needs a new pane, which SettingsContentView makes.
 */
#include "ui/settings/media_settings_view.h"

#include "manager/download_manager.h"
#include "storage/localization.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/settings_pop_up.h"

#include <QVBoxLayout>

#include <initializer_list>
#include <utility>

namespace tarvio::ui {
namespace {

// The result is a plain string fixed at the moment of the call; it does not follow a later change
// of language.
QString text(const char *key) { return L(QString::fromLatin1(key)); }

// Items whose titles are the keys' texts and whose tags are the stored values.
QList<SettingsPopUp::Item> items(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    // The order of the pairs is kept, so the lists below fix the order of the items. The pair
    // "defaults.formatMp4", "mp4" becomes an item titled with that key's text and tagged mp4.
    QList<SettingsPopUp::Item> result;
    for (const auto &[key, value] : pairs)
        result.append({text(key), QString::fromLatin1(value)});
    return result;
}

} // namespace

MediaSettingsView::MediaSettingsView(DownloadManager &manager, QWidget *parent) : QWidget(parent) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *page = new SettingsPage(this);
    column->addWidget(page);
    // Made without a parent: page->addCard() at the end hands it to the scroll area's content
    // widget, which then owns it.
    auto *card = new SettingsCard;

    // Getter, setter and signal must belong to the same setting. The tags are what gets stored, so
    // changing one leaves a value saved earlier without its item, while titles can change freely.
    m_format = SettingsPopUp::bound(items({{"defaults.formatAuto", "auto"}, {"defaults.formatMp4", "mp4"},
                                           {"defaults.formatWebm", "webm"}}),
                                    manager.settings(), &DownloadSettings::defaultVideoFormat, &DownloadSettings::setDefaultVideoFormat,
                                    &DownloadSettings::defaultVideoFormatChanged);
    // labelledRow() reparents the pop-up to the row and addRow() the row to the card, so the
    // member is a pointer to a widget the Qt tree owns.
    card->addRow(SettingsCard::labelledRow(text("defaults.format"), text("defaults.formatDesc"), m_format));

    m_quality = SettingsPopUp::bound(items({{"defaults.qualityAuto", "auto"},
                                            {"defaults.quality8K", "8k"},
                                            {"defaults.quality4K", "4k"},
                                            {"defaults.quality2K", "2k"},
                                            {"defaults.quality1080p", "1080p"},
                                            {"defaults.quality720p", "720p"},
                                            {"defaults.quality480p", "480p"},
                                            {"defaults.quality360p", "360p"}}),
                                     manager.settings(), &DownloadSettings::defaultQuality, &DownloadSettings::setDefaultQuality,
                                     &DownloadSettings::defaultQualityChanged);
    card->addRow(SettingsCard::labelledRow(text("defaults.quality"), text("defaults.qualityDesc"), m_quality));

    m_subtitle = SettingsPopUp::bound(items({{"defaults.subtitleNone", "none"}, {"defaults.subtitleSystem", "system"}}),
                                      manager.settings(), &DownloadSettings::defaultSubtitle, &DownloadSettings::setDefaultSubtitle,
                                      &DownloadSettings::defaultSubtitleChanged);
    card->addRow(SettingsCard::labelledRow(text("defaults.subtitle"), text("defaults.subtitleDesc"), m_subtitle));

    m_audioTrack = SettingsPopUp::bound(items({{"defaults.audioDefault", "default"}, {"defaults.audioSystem", "system"}}),
                                        manager.settings(), &DownloadSettings::defaultAudioTrack, &DownloadSettings::setDefaultAudioTrack,
                                        &DownloadSettings::defaultAudioTrackChanged);
    card->addRow(SettingsCard::labelledRow(text("defaults.audioTrack"), text("defaults.audioTrackDesc"), m_audioTrack));

    m_coverFormat = SettingsPopUp::bound(items({{"defaults.coverOriginal", "original"},
                                                {"defaults.coverJpeg", "jpeg"},
                                                {"defaults.coverWebp", "webp"}}),
                                         manager.settings(), &DownloadSettings::defaultCoverFormat,
                                         &DownloadSettings::setDefaultCoverFormat, &DownloadSettings::defaultCoverFormatChanged);
    card->addRow(SettingsCard::labelledRow(text("defaults.coverFormat"), text("defaults.coverFormatDesc"), m_coverFormat));

    page->addCard(card);
}

} // namespace tarvio::ui

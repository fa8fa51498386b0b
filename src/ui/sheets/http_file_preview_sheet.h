#pragma once

#include "sites/direct_http_file_metadata.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace tarvio::ui {

class ActionButton;

// The preview sheet's content for a link that serves one downloadable file: the file's size,
// type, host, range support and destination, and its base name to edit (the extension stays).
// The sheet keeps no state beyond the edited name; its buttons only announce. Esc is Cancel,
// Return is Download while Download is enabled; the name field is the sheet's focus proxy. Main
// thread only.
class HTTPFilePreviewSheet final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 560;

    // One labelled line of the information block.
    struct InfoRow {
        QString labelKey;
        QString value;
        friend bool operator==(const InfoRow &, const InfoRow &) = default;
    };

    // `downloadPath` is the folder the file goes to (shown only).
    HTTPFilePreviewSheet(DirectHTTPFileMetadata metadata, const QString &downloadPath, QWidget *parent = nullptr);

    // The name the field starts with: the suggested name without its last extension, else
    // without every ".<extension>", cleaned by the direct-file name rules ("download" when
    // nothing is left).
    [[nodiscard]] static QString initialFileName(const DirectHTTPFileMetadata &metadata);
    // Size, type, source, connection and destination, in that order, with their values.
    [[nodiscard]] static QList<InfoRow> infoRows(const DirectHTTPFileMetadata &metadata, const QString &downloadPath);

    [[nodiscard]] const DirectHTTPFileMetadata &metadata() const { return m_metadata; }
    [[nodiscard]] QLineEdit *fileNameField() const { return m_fileName; }
    [[nodiscard]] QLabel *extensionLabel() const { return m_extension; }
    [[nodiscard]] QLabel *badge() const { return m_badge; }
    // The value labels of infoRows(), in order; each holds the whole value as its tooltip.
    [[nodiscard]] QList<QLabel *> valueLabels() const { return m_values; }
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] ActionButton *downloadButton() const { return m_download; }

signals:
    // The base name exactly as typed (the manager trims and cleans it).
    void downloadRequested(const QString &fileName);
    void cancelRequested();

private:
    void requestDownload();

    const DirectHTTPFileMetadata m_metadata;
    QLabel *m_badge;
    QLineEdit *m_fileName;
    QLabel *m_extension;
    QList<QLabel *> m_values;
    ActionButton *m_cancel;
    ActionButton *m_download;
};

} // namespace tarvio::ui

#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tarvio::ui {

class ActionButton;

// The preview sheet's content while a parse runs: the input and where it came from, the
// current step beside a spinner, every step so far (finished ones ticked) and a cancel button.
// Holds no state of its own beyond what setState() was last given.
class ParsingProgressView final : public QWidget {
    Q_OBJECT

public:
    explicit ParsingProgressView(QWidget *parent = nullptr);

    // The manager's current input, its source tag and its parse steps (oldest first).
    void setState(const QString &url, const QString &source, const QStringList &steps);

    // The key of the source badge: "clipboard" and "drag" have their own, anything else reads
    // as typed.
    [[nodiscard]] static QString sourceLabelKey(const QString &source);
    // The text beside the spinner: the last step, or the generic parsing text.
    [[nodiscard]] static QString currentStepText(const QStringList &steps);

    [[nodiscard]] QLabel *currentStepLabel() const { return m_current; }
    [[nodiscard]] QLabel *sourceBadge() const { return m_badge; }
    [[nodiscard]] QLabel *urlLabel() const { return m_url; }
    // One row per step, in order.
    [[nodiscard]] QList<QWidget *> stepRows() const { return m_rows; }
    [[nodiscard]] QScrollArea *stepList() const { return m_scroll; }
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancel; }

signals:
    void cancelRequested();

private:
    QLabel *m_current;
    QLabel *m_badge;
    QLabel *m_url;
    QScrollArea *m_scroll;
    QWidget *m_stepHost;
    QVBoxLayout *m_stepLayout;
    QList<QWidget *> m_rows;
    QStringList m_steps;
    ActionButton *m_cancel;
};

} // namespace tarvio::ui

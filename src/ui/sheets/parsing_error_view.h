#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace tarvio::ui {

class ActionButton;

// The preview sheet's content when a parse or an input failed: a title and the message under a
// warning sign, with cancel and retry. Input that holds no link has a title of its own and no
// retry.
class ParsingErrorView final : public QWidget {
    Q_OBJECT

public:
    explicit ParsingErrorView(QWidget *parent = nullptr);

    void setError(const QString &error);
    [[nodiscard]] QLabel *titleLabel() const { return m_title; }
    [[nodiscard]] QLabel *messageLabel() const { return m_message; }
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] ActionButton *retryButton() const { return m_retry; }

signals:
    void retryRequested();
    void cancelRequested();

private:
    QLabel *m_title;
    QLabel *m_message;
    ActionButton *m_cancel;
    ActionButton *m_retry;
};

} // namespace tarvio::ui

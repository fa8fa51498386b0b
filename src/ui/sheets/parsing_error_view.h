#pragma once

#include "manager/records/parse_notice.h"

#include <QString>
#include <QWidget>

class QLabel;

namespace tarvio::ui {

class ActionButton;

// The preview sheet's content when a parse or an input failed: a title and the message under a
// warning sign, with cancel and retry. The text is the notice's, picked by its code in the
// interface's language. Input that holds no link has a title of its own and no retry.
class ParsingErrorView final : public QWidget {
    Q_OBJECT

public:
    explicit ParsingErrorView(QWidget *parent = nullptr);

    void setError(const ParseNotice &notice);
    // The words the view shows for `notice`.
    [[nodiscard]] static QString message(const ParseNotice &notice);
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

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>


namespace tarvio {

// Sets environment variables for the life of the object and restores the previous values (or
// their absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name.constData(), it->value);
            else
                qunsetenv(it->name.constData());
        }
    }

    void set(const char *name, const QString &value) {
        save(name);
        qputenv(name, value.toUtf8());
    }
    void unset(const char *name) {
        save(name);
        qunsetenv(name);
    }

private:
    void save(const char *name) {
        m_saved.append({QByteArray(name), qEnvironmentVariableIsSet(name), qgetenv(name)});
    }

    struct Saved {
        QByteArray name;
        bool wasSet = false;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

} // namespace tarvio

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <expected>
#include <optional>

namespace tarvio::platform {

// The SHA-256 of a file as 64 lowercase hexadecimal digits. The file is read in chunks, so the
// memory used does not grow with its size. A file that cannot be opened or read gives an error
// text naming the path.
[[nodiscard]] std::expected<QString, QString> sha256File(const QString &path);

// SHA-256 fed piece by piece. Not thread-safe; one owner at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Starts over with no input.
    void reset();
    void update(QByteArrayView data);
    // 64 lowercase hexadecimal digits of everything fed since the last reset; empty when the
    // digest could not be computed. Resets afterwards.
    [[nodiscard]] QString finish();

private:
    void *m_ctx = nullptr;
    bool m_ok = false;
};

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
[[nodiscard]] QString sha256Hex(QByteArrayView data);

// AES-128 in CBC mode with PKCS#7 padding. `key16` and `iv16` must be exactly 16 bytes each.
// Decryption gives nothing for a key or IV of another length, for data that is not a positive
// multiple of 16 bytes and for a wrong padding (which is also what a wrong key usually shows).
[[nodiscard]] std::optional<QByteArray> aes128CbcDecrypt(QByteArrayView data, QByteArrayView key16,
                                                         QByteArrayView iv16);
// The same decryption over `data` itself, which then holds the plain text (the padding cut
// off): no second buffer. False for what aes128CbcDecrypt refuses; `data` then holds no
// meaningful bytes.
[[nodiscard]] bool aes128CbcDecryptInPlace(QByteArray &data, QByteArrayView key16, QByteArrayView iv16);
// Encryption gives nothing only for a key or IV of another length; empty input gives one block.
[[nodiscard]] std::optional<QByteArray> aes128CbcEncrypt(QByteArrayView data, QByteArrayView key16,
                                                         QByteArrayView iv16);

} // namespace tarvio::platform

/*
 * Computes SHA-256 digests and AES-128-CBC transforms through OpenSSL's EVP interface. Digests
 * come out as lowercase hex, from data fed piece by piece, from a file or from one buffer. The
 * ciphers use PKCS#7 padding and either fill a new buffer or decrypt over the input. Failures are
 * reported through the return value, so callers must check it before using a result.
 */
#include "platform/crypto.h"

#include <QFile>

#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace tarvio::platform {
namespace {

constexpr qint64 kReadChunk = 1 << 20;
// Also the required length of the key and the IV, which for AES-128 equal the block size.
constexpr int kAesBlock = 16;

// These deleters free the OpenSSL contexts on every early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

QString toHex(const unsigned char *digest, unsigned int length) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length)).toHex());
}

// Shared by both directions. The key and IV lengths are checked first because OpenSSL reads 16
// bytes from each pointer without knowing its size.
std::optional<QByteArray> aes128Cbc(QByteArrayView data, QByteArrayView key16, QByteArrayView iv16,
                                    bool encrypt) {
    if (key16.size() != kAesBlock || iv16.size() != kAesBlock)
        return std::nullopt;
    // Padded ciphertext is always a whole number of blocks and at least one. Empty input is fine
    // for encryption, which turns it into one block of padding.
    if (!encrypt && (data.isEmpty() || data.size() % kAesBlock != 0))
        return std::nullopt;
    if (data.size() > std::numeric_limits<int>::max() - 2 * kAesBlock)
        return std::nullopt;  // EVP counts in int

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    const auto *key = reinterpret_cast<const unsigned char *>(key16.data());
    const auto *iv = reinterpret_cast<const unsigned char *>(iv16.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return std::nullopt;

    // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes reserve 36 and encrypt to
    // 32, while 16 bytes encrypt to 32.
    QByteArray out(data.size() + kAesBlock, Qt::Uninitialized);
    auto *outData = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), outData, &written,
                         reinterpret_cast<const unsigned char *>(data.data()),
                         static_cast<int>(data.size())) != 1)
        return std::nullopt;
    // The last block is produced here. When decrypting, the update step holds it back until its
    // padding can be checked and removed, so the real length is the sum of both counts.
    int finalWritten = 0;
    // Fails on a wrong PKCS#7 padding when decrypting.
    if (EVP_CipherFinal_ex(ctx.get(), outData + written, &finalWritten) != 1)
        return std::nullopt;
    out.truncate(written + finalWritten);
    return out;
}

} // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) { reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_ctx)); }

// Starts a new digest and clears an earlier failure. Without a context m_ok stays false, which
// makes update() do nothing and finish() return an empty string.
void Sha256::reset() {
    m_ok = m_ctx && EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(m_ctx), EVP_sha256(), nullptr) == 1;
}

// After a failed update later pieces are ignored, so finish() cannot return a digest of incomplete
// data.
void Sha256::update(QByteArrayView data) {
    if (m_ok && !data.isEmpty())
        m_ok = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_ctx), data.data(), static_cast<size_t>(data.size())) == 1;
}

QString Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = m_ok && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(m_ctx), digest, &length) == 1;
    // Resets on success and failure alike, so the object can take the next message at once. The
    // outcome is saved in ok beforehand because this overwrites m_ok.
    reset();
    if (!ok)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

std::expected<QString, QString> sha256File(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));

    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(QStringLiteral("SHA-256 is not available"));

    // One buffer is reused for the whole file, so memory use does not grow with file size.
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        // A read may return less than the buffer holds, so just the n bytes read are hashed.
        if (EVP_DigestUpdate(ctx.get(), buffer.constData(), static_cast<size_t>(n)) != 1)
            return std::unexpected(QStringLiteral("SHA-256 failed for %1").arg(path));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::unexpected(QStringLiteral("SHA-256 failed for %1").arg(path));
    return toHex(digest, length);
}

// Empty data still has a 64-digit digest; an empty result means the computation failed.
QString sha256Hex(QByteArrayView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), static_cast<size_t>(data.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return toHex(digest, length);
}

std::optional<QByteArray> aes128CbcDecrypt(QByteArrayView data, QByteArrayView key16, QByteArrayView iv16) {
    return aes128Cbc(data, key16, iv16, false);
}

// Avoids a second buffer by writing the plaintext over the ciphertext. The length may go right up
// to the int limit here, as the output never exceeds the input.
bool aes128CbcDecryptInPlace(QByteArray &data, QByteArrayView key16, QByteArrayView iv16) {
    if (key16.size() != kAesBlock || iv16.size() != kAesBlock || data.isEmpty() || data.size() % kAesBlock != 0 ||
        data.size() > std::numeric_limits<int>::max())
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const auto *key = reinterpret_cast<const unsigned char *>(key16.data());
    const auto *iv = reinterpret_cast<const unsigned char *>(iv16.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1)
        return false;
    // Whole blocks in, the same blocks out at the same place; the padding is checked here.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // data() detaches a shared QByteArray, so other copies keep the ciphertext. From the update
    // on, the contents are overwritten even if false is returned, so a caller cannot retry with
    // the same array.
    auto *bytes = reinterpret_cast<unsigned char *>(data.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes, &written, bytes, static_cast<int>(data.size())) != 1 ||
        written != data.size())
        return false;
    // The last byte gives the padding length, and that many trailing bytes must all equal it. With
    // 32 bytes ending in 5, bytes 27 to 31 must be 5 and 27 bytes remain; a value of 16 drops a
    // whole block.
    const int padding = bytes[written - 1];
    if (padding < 1 || padding > kAesBlock)
        return false;
    for (int i = written - padding; i < written; ++i) {
        if (bytes[i] != padding)
            return false;
    }
    data.truncate(written - padding);
    return true;
}

std::optional<QByteArray> aes128CbcEncrypt(QByteArrayView data, QByteArrayView key16, QByteArrayView iv16) {
    return aes128Cbc(data, key16, iv16, true);
}

} // namespace tarvio::platform

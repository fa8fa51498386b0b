/*
 * Checks the SHA-256 and AES-128-CBC helpers against published vectors and against the sha256sum
 * and openssl programs, so that a mistake shared by encryption and decryption still shows. Seeded
 * bytes are written to a temporary folder, and the helper's result is compared with what the tool
 * prints for the same bytes. The AES tests run both the copying and the in-place decryption on the
 * same input, so the two must agree. The last test turns to input that must be refused with a
 * result and not a crash.
 */
#include "platform/crypto.h"

#include "platform/child_process.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;

// The same seed gives the same bytes, so a failing size fails again with identical data. Size 0
// gives an empty array.
QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Returns void because the ASSERT macros need it; a failure here ends this helper but not the
// calling test. The file closes on return, so its data is flushed before a tool reads it.
void writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// Runs a tool to the end and returns its stdout; an empty array on any failure.
QByteArray runTool(const QString &program, const QStringList &arguments) {
    ChildProcess child(program, arguments);
    // A tool that cannot start adds no failure here; callers notice when they compare the empty
    // output.
    if (!child.start())
        return {};
    // The exit status is read only after the process has ended within the limit, as the condition
    // stops at the first failure.
    if (!child.waitForExit(60s) || !child.exitStatus().succeeded()) {
        ADD_FAILURE() << program.toStdString() << " failed: " << child.stderrData().toStdString();
        return {};
    }
    return child.stdoutData();
}

TEST(Crypto, Sha256MatchesKnownDigestsAndSha256sum) {
    EXPECT_EQ(sha256Hex(""), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sizes around the read chunk of one MiB.
    const qsizetype sizes[] = {0, 1, 1024 * 1024 - 1, 1024 * 1024, 3 * 1024 * 1024 + 17};
    // With one-MiB reads these are an empty file, a single byte, one byte short of a full chunk,
    // exactly one chunk, and three chunks with 17 bytes left over.
    for (const qsizetype size : sizes) {
        SCOPED_TRACE(size);
        const QString path = dir.filePath(QStringLiteral("file %1.bin").arg(size));
        const QByteArray data = randomBytes(size, static_cast<quint32>(size) + 1);
        writeFile(path, data);
        const auto digest = sha256File(path);
        ASSERT_TRUE(digest.has_value()) << digest.error().toStdString();
        EXPECT_EQ(*digest, sha256Hex(data));
        // The "--" ends the options, so the path is taken as a file name; its space needs no
        // quoting as it is one argument.
        const QByteArray tool = runTool(QStringLiteral("sha256sum"), {QStringLiteral("--"), path});
        // sha256sum prints 64 hex digits and then the file name, which is cut off here.
        EXPECT_EQ(*digest, QString::fromLatin1(tool.left(64)));
    }

    const QString missing = dir.filePath(QStringLiteral("missing.bin"));
    const auto noFile = sha256File(missing);
    ASSERT_FALSE(noFile.has_value());
    EXPECT_TRUE(noFile.error().contains(missing));
    EXPECT_FALSE(sha256File(dir.path()).has_value());  // a folder
}

TEST(Crypto, AesMatchesTheNistVector) {
    // The CBC-AES128 example of NIST SP 800-38A; with PKCS#7 a fifth block of padding follows.
    const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = QByteArray::fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray cipher = QByteArray::fromHex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const auto encrypted = aes128CbcEncrypt(plain, key, iv);
    ASSERT_TRUE(encrypted.has_value());
    // The 64 bytes of plaintext fill four blocks exactly, so padding adds a whole block: 64 + 16 =
    // 80.
    EXPECT_EQ(encrypted->size(), plain.size() + 16);
    // The published vector has no padding, so only the first 64 bytes can be compared with it.
    EXPECT_EQ(encrypted->left(cipher.size()).toHex(), cipher.toHex());
    EXPECT_EQ(aes128CbcDecrypt(*encrypted, key, iv), plain);
    // Decrypting in place overwrites the array and must also shorten it from 80 to 64 bytes, so it
    // gets a copy.
    QByteArray inPlace = *encrypted;
    ASSERT_TRUE(aes128CbcDecryptInPlace(inPlace, key, iv));
    EXPECT_EQ(inPlace, plain);
}

TEST(Crypto, AesAgreesWithOpensslBothWays) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray key = randomBytes(16, 7);
    const QByteArray iv = randomBytes(16, 8);
    // Given a raw key and IV in hex, openssl derives nothing from a password and writes no salt
    // header, so its output is bare ciphertext.
    const QStringList keyArguments{QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
                                   QString::fromLatin1(iv.toHex())};
    const qsizetype sizes[] = {0, 1, 15, 16, 17, 1000, 65536 + 3};
    for (const qsizetype size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray plain = randomBytes(size, static_cast<quint32>(size) + 100);
        const QString plainPath = dir.filePath(QStringLiteral("plain.bin"));
        const QString cipherPath = dir.filePath(QStringLiteral("cipher.bin"));
        writeFile(plainPath, plain);

        const QByteArray byTool = runTool(QStringLiteral("openssl"),
                                          QStringList{QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"),
                                                      QStringLiteral("-in"), plainPath} + keyArguments);
        // Padding adds 1 to 16 bytes: 0 and 15 give 16, while 16 and 17 give 32.
        EXPECT_EQ(byTool.size(), (size / 16 + 1) * 16);
        EXPECT_EQ(aes128CbcDecrypt(byTool, key, iv), plain);
        QByteArray inPlace = byTool;
        EXPECT_TRUE(aes128CbcDecryptInPlace(inPlace, key, iv));
        EXPECT_EQ(inPlace, plain);

        const auto ours = aes128CbcEncrypt(plain, key, iv);
        ASSERT_TRUE(ours.has_value());
        // Key, IV and padding fix the ciphertext completely, so both sides must agree byte for
        // byte.
        EXPECT_EQ(*ours, byTool);
        writeFile(cipherPath, *ours);
        EXPECT_EQ(runTool(QStringLiteral("openssl"),
                          QStringList{QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-128-cbc"),
                                      QStringLiteral("-in"), cipherPath} + keyArguments),
                  plain);
    }
}

TEST(Crypto, AesRefusesBadInputWithoutCrashing) {
    const QByteArray key(16, 'k');
    const QByteArray iv(16, 'i');
    // These 18 bytes pad to 32, so the 20 bytes taken below are one block and a quarter.
    const auto valid = aes128CbcEncrypt("some segment bytes", key, iv);
    ASSERT_TRUE(valid.has_value());

    // One block decrypted alone ends in whatever its plaintext ended in: craft bad paddings.
    auto singleBlock = [&](const QByteArray &plainBlock) {
        // A full block encrypts to 32 bytes, the second block being padding. In CBC the first
        // block does not depend on the second, so it still decrypts to plainBlock, whose last
        // bytes are then read as the padding.
        return aes128CbcEncrypt(plainBlock, key, iv)->left(16);
    };
    struct Case {
        const char *name;
        QByteArray data;
        QByteArray key;
        QByteArray iv;
    };
    // Valid padding is n bytes of value n, with n from 1 to 16. The crafted blocks end in 0, in
    // 17, and in 3 2 3, where the last byte claims three equal bytes but the middle one differs.
    const Case cases[] = {
        {"short key", *valid, QByteArray(15, 'k'), iv},
        {"long key", *valid, QByteArray(17, 'k'), iv},
        {"empty key", *valid, QByteArray(), iv},
        {"short iv", *valid, key, QByteArray(8, 'i')},
        {"empty data", QByteArray(), key, iv},
        {"not whole blocks", valid->left(20), key, iv},
        {"padding byte zero", singleBlock(QByteArray(15, 'a') + '\x00'), key, iv},
        {"padding byte above 16", singleBlock(QByteArray(15, 'a') + '\x11'), key, iv},
        {"padding bytes disagree", singleBlock(QByteArray(13, 'a') + "\x03\x02\x03"), key, iv},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(aes128CbcDecrypt(c.data, c.key, c.iv).has_value());
        QByteArray inPlace = c.data;
        EXPECT_FALSE(aes128CbcDecryptInPlace(inPlace, c.key, c.iv));
    }
    EXPECT_FALSE(aes128CbcEncrypt("x", QByteArray(15, 'k'), iv).has_value());
    EXPECT_FALSE(aes128CbcEncrypt("x", key, QByteArray(17, 'i')).has_value());
    // Empty plaintext is valid input and becomes one block of padding.
    EXPECT_EQ(aes128CbcEncrypt("", key, iv)->size(), 16);
}

} // namespace
} // namespace tarvio::platform

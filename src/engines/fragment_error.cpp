#include "engines/fragment_error.h"

namespace tarvio {

QString FragmentError::description() const {
    switch (kind) {
    case Kind::fileOpenFailed:
        return QStringLiteral("无法打开文件: ") + text;
    case Kind::invalidUrl:
        return QStringLiteral("无效的 URL: ") + text;
    case Kind::httpError:
        return QStringLiteral("HTTP %1 (fragment %2)").arg(statusCode).arg(fragmentIndex);
    case Kind::emptyResponse:
        return QStringLiteral("空响应 (fragment %1)").arg(fragmentIndex);
    case Kind::fragmentFailed:
        return QStringLiteral("Fragment %1 下载失败").arg(fragmentIndex);
    case Kind::invalidKeyLength:
        return QStringLiteral("密钥长度错误: %1 (期望 16)").arg(byteCount);
    case Kind::decryptFailed:
        return QStringLiteral("AES-128 解密失败 (status=%1)").arg(statusCode);
    case Kind::manifestParseFailed:
        return QStringLiteral("Manifest 解析失败: ") + text;
    case Kind::missingDecryptKey:
        return QStringLiteral("缺少 AES-128 解密密钥");
    }
    return {};
}

QString describe(const FragmentFailure &failure) {
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

EngineFailure engineFailure(const FragmentFailure &failure, QString detail) {
    using Code = EngineFailure::Code;
    Code code = Code::badMedia;
    if (const auto *error = std::get_if<FragmentError>(&failure)) {
        switch (error->kind) {
        case FragmentError::Kind::fileOpenFailed:
            code = Code::fileSystem;
            break;
        case FragmentError::Kind::invalidUrl:
            code = Code::invalidInput;
            break;
        case FragmentError::Kind::httpError:
            code = Code::httpStatus;
            break;
        case FragmentError::Kind::emptyResponse:
        case FragmentError::Kind::fragmentFailed:
        case FragmentError::Kind::invalidKeyLength:
        case FragmentError::Kind::decryptFailed:
        case FragmentError::Kind::manifestParseFailed:
        case FragmentError::Kind::missingDecryptKey:
            code = Code::badMedia;
            break;
        }
    } else if (std::holds_alternative<TransferError>(failure)) {
        code = Code::network;
    } else {
        // The engine raises VideoError only for the partial file and its move into place.
        code = Code::fileSystem;
    }
    return {code, describe(failure), std::move(detail)};
}

} // namespace tarvio

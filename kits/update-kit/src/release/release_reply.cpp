// The feed's reply read and checked against the request, the installer
// naming scheme and the publisher's signature.
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "release/json_text.hpp"
#include "update_kit/release.hpp"

namespace update_kit {

namespace detail {

// Turns the update service's reply into a verified Download, and builds the strings that must
// agree on both sides: the platform names, the signed text and quoted JSON. The reply is first
// parsed into a Reply by parse_reply, then validate_release_reply compares each part with the
// request and with values it builds itself. The signature check comes last, over the text from
// signed_release_text. Parse errors and failed checks all end in the same kInconsistentReply text.
std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace detail

// Gives the id, architecture, kind and file suffix of a platform. The feed request sends the first
// two, the reply must repeat the first three, and the suffix ends the installer's file name, so a
// change here affects all of them.
PlatformNames platform_names(UpdatePlatform platform) {
    switch (platform) {
        case UpdatePlatform::WindowsX64: return {"windows-x64", "x86_64", "nsis", "windows-x64-setup.exe"};
        case UpdatePlatform::MacosUniversal: return {"macos-universal", "universal", "dmg", "macos-universal.dmg"};
        case UpdatePlatform::LinuxX64: break;
    }
    return {"linux-x64", "x86_64", "appimage", "linux-x64.AppImage"};
}

// The exact bytes the publisher signs: a version tag and eight fields, each ended by a newline,
// the last one too. Any change in order, spacing or number format makes existing signatures fail.
// The URL is not among the fields; validate_release_reply compares it with addresses it builds
// itself.
std::string signed_release_text(std::string_view product_id, const Download& d) {
    return fmt::format("lorvane-release-v1\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", product_id, d.version, d.file_name, d.size,
                       d.sha256, d.platform, d.arch, d.kind);
}

// The id becomes part of URLs and file names without escaping, so just lower-case letters, digits
// and "-" pass. That keeps out slashes, dots and spaces; an empty id is refused too.
bool valid_product_id(std::string_view product_id) {
    if (product_id.empty()) return false;
    for (char c : product_id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

namespace {

struct Reply {
    std::string product, current_version, latest_version, channel;
    bool update_available = false;
    std::optional<Download> download;
};

// Upper-case digits are refused because digests are later compared as plain text, where "AB" and
// "ab" would differ.
bool lower_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Expects input that lower_hex has accepted, since it checks nothing itself. Each pair makes one
// byte: "a3" gives 10 * 16 + 3 = 163.
std::vector<unsigned char> hex_bytes(std::string_view s) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<unsigned char>(digit(s[i]) * 16 + digit(s[i + 1])));
    }
    return out;
}

project_core::JsonResult<void> read_string_into(project_core::JsonReader& reader, std::string& out) {
    auto v = reader.read_string();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

project_core::JsonResult<Download> read_download(project_core::JsonReader& reader) {
    Download d;
    auto member = [&](std::size_t index) -> project_core::JsonResult<void> {
        switch (index) {
            case 0: return read_string_into(reader, d.version);
            case 1: return read_string_into(reader, d.file_name);
            case 2: {
                auto v = reader.read_u64();
                if (!v) return std::unexpected(v.error());
                d.size = *v;
                return {};
            }
            case 3: return read_string_into(reader, d.sha256);
            case 4: return read_string_into(reader, d.url);
            case 5: return read_string_into(reader, d.platform);
            case 6: return read_string_into(reader, d.arch);
            case 7: return read_string_into(reader, d.kind);
            default: return read_string_into(reader, d.signature);
        }
    };
    // The mask 0xff covers indexes 0 to 7, so "signature" at index 8 may be missing without a
    // parse error. It then stays empty and fails the length test in signature_holds.
    auto r = detail::read_json_object(
        reader, {"version", "fileName", "size", "sha256", "url", "platform", "arch", "kind", "signature"}, 0xff,
        member);
    if (!r) return std::unexpected(r.error());
    return d;
}

// Drops the reader's error text, as the caller reports one fixed message for any bad reply.
std::optional<Reply> parse_reply(std::string_view text) {
    Reply reply;
    project_core::JsonReader reader(text);
    auto member = [&](std::size_t index) -> project_core::JsonResult<void> {
        switch (index) {
            case 0: return read_string_into(reader, reply.product);
            case 1: return read_string_into(reader, reply.current_version);
            case 2: return read_string_into(reader, reply.latest_version);
            case 3: return read_string_into(reader, reply.channel);
            case 4: {
                auto v = reader.read_bool();
                if (!v) return std::unexpected(v.error());
                reply.update_available = *v;
                return {};
            }
            // A null "download" and a missing one end alike, with the optional empty. The mask
            // 0b11111 below requires the other five keys.
            default: {
                auto null = reader.read_null();
                if (!null) return std::unexpected(null.error());
                if (*null) return {};
                auto d = read_download(reader);
                if (!d) return std::unexpected(d.error());
                reply.download = std::move(*d);
                return {};
            }
        }
    };
    auto r = detail::read_json_object(
        reader, {"product", "currentVersion", "latestVersion", "channel", "updateAvailable", "download"}, 0b11111,
        member);
    if (r) r = reader.finish();
    if (!r) return std::nullopt;
    return reply;
}

bool signature_holds(std::string_view key_hex, std::string_view product_id, const Download& d) {
    // An Ed25519 public key is 32 bytes and a signature 64, so 64 and 128 hex digits. The test
    // must come before hex_bytes, which trusts its input.
    if (!lower_hex(key_hex, 64) || !lower_hex(d.signature, 128)) return false;
    std::vector<unsigned char> key = hex_bytes(key_hex);
    std::vector<unsigned char> signature = hex_bytes(d.signature);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // message goes in whole with one EVP_DigestVerify call, not in pieces.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    std::string message = signed_release_text(product_id, d);
    // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
    // the result is compared with 1 and not used as a truth value.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// Has three outcomes: an error for a reply that fails a check, an empty optional when there is
// nothing newer, and a Download that has passed all checks.
FeedOutcome validate_release_reply(const UpdateEndpoints& endpoints, std::string_view product_id,
                                   std::string_view running_version, UpdatePlatform platform,
                                   std::span<const std::uint8_t> body) {
    const auto inconsistent = [] { return FeedOutcome(std::unexpect, std::string(kInconsistentReply)); };
    auto reply = parse_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!reply) return inconsistent();
    auto latest = parse_release_version(reply->latest_version);
    if (!latest) return inconsistent();
    auto running = parse_release_version(running_version);
    if (!running || !valid_product_id(product_id)) return inconsistent();
    // The reply must echo the request. The running version is compared as text, so another
    // spelling of the same version is refused.
    if (reply->product != product_id || reply->channel != "stable" || reply->current_version != running_version) {
        return inconsistent();
    }
    // The stable channel carries plain versions, so a latest version with a pre-release or build
    // part is refused.
    if (!latest->pre.empty() || !latest->build.empty()) return inconsistent();
    // With nothing newer, the reply must not offer an update either; a flag or download that
    // contradicts the version numbers makes it inconsistent.
    if (version_at_most(*latest, *running)) {
        if (reply->update_available || reply->download) return inconsistent();
        return std::optional<Download>();
    }
    if (!reply->update_available || !reply->download) return inconsistent();
    const Download& d = *reply->download;
    const PlatformNames names = platform_names(platform);
    // The name is built here and not taken from the reply. Product "app" at 1.4.0 for Windows must
    // be called "app-1.4.0-windows-x64-setup.exe".
    const std::string expected_name = fmt::format("{}-{}-{}", product_id, release_version_text(*latest), names.suffix);
    if (d.version != reply->latest_version || d.file_name != expected_name) return inconsistent();
    const std::string plain_url = fmt::format("{}/downloads/{}/{}", endpoints.download_base, product_id, expected_name);
    const std::string repair_url = fmt::format("{}/repairs/{}/{}/{}/{}", endpoints.download_base, product_id,
                                               reply->latest_version, d.sha256, expected_name);
    // Linux may also be served from a repair address, which carries the version and the digest in
    // its path. The other platforms must match the plain address.
    if (d.url != plain_url && !(platform == UpdatePlatform::LinuxX64 && d.url == repair_url)) return inconsistent();
    if (d.platform != names.id || d.kind != names.kind || d.arch != names.arch) return inconsistent();
    if (d.size < 1 || d.size > kLargestInstaller) return inconsistent();
    if (!lower_hex(d.sha256, 64)) return inconsistent();
    if (!signature_holds(endpoints.publisher_key, product_id, d)) return inconsistent();
    return std::optional<Download>(d);
}

}  // namespace update_kit

/*
 * Finds a usable Basic Pitch model file, describes it in a status message, and opens a model as an
 * ONNX Runtime session. locate_basic_pitch_model tries the explicit path, then each search
 * directory; a hit has its whole file hashed for the message. The digest affects only that text: a
 * file whose digest differs is still reported as available. Loading is a separate step that takes
 * its path from the caller and binds the runtime before it opens the model.
 */
#include "pitch_core/basic_pitch_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "digest_core/sha256.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session_options.hpp"
#include "pcm_core/parallel_for.hpp"

#ifndef LORVANE_BASIC_PITCH_SHA256
#error "LORVANE_BASIC_PITCH_SHA256 must name the digest of the model scripts/setup produces"
#endif

namespace pitch_core {

namespace {

namespace fs = std::filesystem;

// Tried in this order under each directory, so .onnx wins over .ort within one folder, while an
// earlier directory wins over a later one whatever the format.
constexpr std::array<std::string_view, 4> relative_candidates = {
    "models/basic-pitch-onnx/model.onnx",
    "models/basic-pitch-onnx/model.ort",
    "basic-pitch-onnx/model.onnx",
    "basic-pitch-onnx/model.ort",
};

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        // All continuation bytes must lie inside the text, or the loop below would read past its
        // end.
        if (i + extra >= text.size()) {
            return false;
        }
        // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for one, two or three
        // following bytes. C3 A9 gives 3, then 3 * 64 + 41 = 233.
        std::uint32_t code = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (d & 0x3F);
        }
        // Rejects codes written longer than needed (C0 AF decodes to 0x2F, below 0x80), values
        // past the Unicode range, and surrogates.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
               return lower(x) == lower(y);
           });
}

// A regular file (links followed) whose extension is "onnx" or "ort" in any
// ASCII case; a path that cannot be examined fails.
bool is_candidate(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error) {
        return false;
    }
    const std::string extension = path.extension().string();
    // The extension includes its dot, so a size below 2 means there is none or a bare dot.
    if (extension.size() < 2) {
        return false;
    }
    const std::string_view name = std::string_view(extension).substr(1);
    return valid_utf8(name) && (ascii_iequals(name, "onnx") || ascii_iequals(name, "ort"));
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(std::string("cannot open the file"));
    }
    digest_core::Sha256 hash;
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes count: 100,000
        // bytes arrive as 65,536 and then 34,464. Hence the loop hashes before it tests the stream
        // again, and only bad() below means a read error.
        const auto got = in.gcount();
        if (got > 0) {
            hash.update(std::as_bytes(std::span(chunk.data(), static_cast<std::size_t>(got))));
        }
    }
    if (in.bad()) {
        return std::unexpected(std::string("cannot read the file"));
    }
    return digest_core::hex_digest(hash.finish());
}

std::string ready_message(const fs::path& path) {
    const auto digest = file_sha256(path);
    if (!digest) {
        return fmt::format("Basic Pitch ONNX model is ready (SHA-256 not computed: {}).", digest.error());
    }
    if (*digest != expected_basic_pitch_model_sha256()) {
        return fmt::format("Basic Pitch ONNX model is ready (SHA-256 {}, which differs from the expected {}).",
                           *digest, expected_basic_pitch_model_sha256());
    }
    return fmt::format("Basic Pitch ONNX model is ready (SHA-256 {}).", *digest);
}

BasicPitchModelStatus found(fs::path path) {
    // Braced initialisers run left to right, so the message is built before the path is moved
    // away.
    return {"onnx", "basic-pitch-onnx", ready_message(path), std::move(path), true};
}

}  // namespace

std::string_view expected_basic_pitch_model_sha256() { return LORVANE_BASIC_PITCH_SHA256; }

BasicPitchModelStatus locate_basic_pitch_model(const ModelSearch& search) {
    // An explicit path that is not a candidate is passed over without an error, and the search
    // goes on to the directories.
    if (search.explicit_path && is_candidate(*search.explicit_path)) {
        return found(*search.explicit_path);
    }
    for (const auto& root : search.directories) {
        for (const auto candidate : relative_candidates) {
            fs::path path = root / candidate;
            if (is_candidate(path)) {
                return found(std::move(path));
            }
        }
    }
    return {"onnx", "basic-pitch-onnx",
            "Basic Pitch ONNX model is not available in the explicitly configured model paths.", std::nullopt, false};
}

// Half the processors, kept within 2..6: 4 gives 2, 6 gives 3, 8 gives 4, and 12 or more give 6. A
// count of 0 also gives 2.
unsigned basic_pitch_thread_count(unsigned processors) {
    unsigned threads = processors / 2;
    if (threads < 3) {
        threads = 2;
    }
    return std::min(threads, 6U);
}

std::expected<onnx_core::Session, TranscriptionError> load_basic_pitch_model(
    const std::filesystem::path& model_path, const onnx_core::RuntimeExpectation& runtime) {
    return load_basic_pitch_model(model_path, runtime, basic_pitch_thread_count(pcm_core::available_processors()));
}

std::expected<onnx_core::Session, TranscriptionError> load_basic_pitch_model(
    const std::filesystem::path& model_path, const onnx_core::RuntimeExpectation& runtime,
    unsigned intra_op_threads) {
    // A runtime that fails to bind ends the call before session options are made or the model is
    // opened. This and the later failures all become BackendUnavailable with the underlying text.
    if (auto bound = onnx_core::bind_verified_onnx_runtime(runtime); !bound) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(bound.error())));
    }
    // Without the runtime's memory arena: windows run side by side on the
    // one session, and an arena per run thread would keep each run's
    // tensors for the whole recording (a four-worker analysis then peaks
    // far higher than the windows in flight need).
    auto options = onnx_core::new_session_builder(intra_op_threads);
    if (!options) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(options.error())));
    }
    auto session = onnx_core::load_onnx_session(std::move(*options), model_path);
    if (!session) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(session.error())));
    }
    return std::move(*session);
}

}  // namespace pitch_core

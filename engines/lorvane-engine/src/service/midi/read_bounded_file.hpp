// read_bounded_file: the bytes of a file, reading at most limit + 1 bytes.
//
// Only a regular file is read; anything else (a directory, a FIFO, a
// device) is refused with "not a regular file" before a byte is read, and
// opening never waits for a writer. A file whose size is above the limit is
// refused from its metadata without reading; one that grows while it is
// read is cut off once one byte more than the limit has arrived. Other
// errors carry the operating system's text. Blocks on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvane_engine {

struct BoundedRead {
    std::vector<std::uint8_t> bytes;  // at most limit + 1
    bool too_large = false;           // the size or the bytes read exceed the limit
};

[[nodiscard]] std::expected<BoundedRead, std::string> read_bounded_file(const std::filesystem::path& path,
                                                                        std::size_t limit);

}  // namespace lorvane_engine

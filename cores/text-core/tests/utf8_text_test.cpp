/*
 * Checks the UTF-8 functions with tables of hand-picked byte strings and then against an
 * independent decoder. The table tests name each row through SCOPED_TRACE, so a failure tells
 * which input caused it. The last test writes random inputs to a temporary file, has a Python
 * child process decode them into a second file, and compares that record by record with the result
 * of lossy_utf8. It needs a POSIX system with Python at /usr/bin/python3.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "text_core/utf8_text.hpp"

namespace text_core {
namespace {

// A std::string rather than a literal, so that the rows can join it to literals with +.
const std::string r = "\xEF\xBF\xBD";  // U+FFFD

// Runs the program with these arguments, no shell between (the paths may
// hold any byte); its exit status, or -1 when it did not run or exit.
int run_program(const std::vector<std::string>& arguments) {
    // The pointers borrow from `arguments`, which outlives the spawn call. The list must not be
    // empty, since its first entry is the program, and the array has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program. The
    // child inherits this process's environment.
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that error is retried.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Utf8Text, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Literals are split, as in "a\x80" "b", because a hex escape swallows every hex digit after
    // it and "b" is one. The overlong E0 80 AF yields three marks: E0 refuses 80 as its second
    // byte, so each byte fails alone, whereas E2 82 is a possible prefix and yields one.
    const std::vector<Row> rows = {
        {"ascii", "/a/b", "/a/b"},
        {"two to four byte sequences", "\xC3\xA9\xE5\x8F\xB3\xF0\x9F\x8E\xB9", "\xC3\xA9\xE5\x8F\xB3\xF0\x9F\x8E\xB9"},
        {"stray continuation byte", "a\x80" "b", "a" + r + "b"},
        {"three-byte sequence cut short", "a\xE2\x82" "b", "a" + r + "b"},
        {"sequence cut at the end", "x\xF0\x9F\x8E", "x" + r},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid lead byte", "\xF8" "a", r + "a"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lossy_utf8(row.bytes), row.text);
        // A row is valid exactly when its expected text equals its input, so the table needs no
        // separate column for validity.
        EXPECT_EQ(is_valid_utf8(row.bytes), row.bytes == row.text);
    }
}

TEST(Utf8Text, DecodesTheCharacterAtTheFront) {
    struct Row {
        const char* name;
        std::string bytes;
        char32_t code;
        std::size_t length;
    };
    const std::vector<Row> rows = {
        {"ascii", "ab", U'a', 1},
        {"two bytes", "\xC3\xA9x", 0xE9, 2},
        {"three bytes", "\xE4\xB8\xAD", 0x4E2D, 3},
        {"four bytes", "\xF0\x9F\x8E\xB9", 0x1F3B9, 4},
        {"cut short: its maximal subpart", "\xE2\x82" "b", 0xFFFD, 2},
        {"stray continuation byte", "\x80\x80", 0xFFFD, 1},
        {"overlong form", "\xC0\xAF", 0xFFFD, 1},
        {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
        {"empty", "", 0xFFFD, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Utf8Char c = decode_utf8_char(row.bytes);
        EXPECT_EQ(c.code, row.code);
        EXPECT_EQ(c.length, row.length);
    }
}

TEST(Utf8Text, PrintableTextEscapesControlCharactersOnly) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // The NUL row passes an explicit length, since building the string from a plain literal would
    // stop at the first zero byte.
    const std::vector<Row> rows = {
        {"escape sequence", "red\x1b[31mtext", "red\\x1b[31mtext"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"tab, line feed and DEL", "\t\n\x7f", "\\x09\\x0a\\x7f"},
        {"C1 control NEL", "a\xC2\x85" "b", "a\\x85b"},
        {"no-break space is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"backslash stays", "C:\\x1b", "C:\\x1b"},
        {"emoji and Arabic stay", "\xF0\x9F\x8E\xB9 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", "\xF0\x9F\x8E\xB9 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"},
        {"ill-formed bytes are replaced", "a\xFF\x1b", "a" + r + "\\x1b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(printable_text(row.bytes), row.text);
        // The second pass must change nothing: escapes consist of printable ASCII, and a backslash
        // is not escaped itself.
        EXPECT_EQ(printable_text(printable_text(row.bytes)), row.text);
    }
}

TEST(Utf8Text, BoundedTextCutsAtACharacterAndSaysHowLongTheWholeWas) {
    struct Row {
        const char* name;
        std::string bytes;
        std::size_t limit;
        std::string text;
    };
    // In the straddling row the byte at index 3 is 82, a continuation, so the cut moves back to
    // index 2 and drops E2 as well. With limit 5 the byte at the cut is "d", so the whole
    // character stays. The number in the mark counts input bytes, not escaped ones.
    const std::vector<Row> rows = {
        {"at the limit, whole", "abcd", 4, "abcd"},
        {"one past the limit", "abcde", 4, "abcd… (5 bytes)"},
        {"a character straddling the limit is left out", "ab\xE2\x82\xAC" "d", 3, "ab… (6 bytes)"},
        {"a character ending at the limit is kept", "ab\xE2\x82\xAC" "d", 5, "ab\xE2\x82\xAC… (6 bytes)"},
        {"controls are escaped after the cut", std::string("\x1b\x00xyz", 5), 2, "\\x1b\\x00… (5 bytes)"},
        {"a limit of 0 keeps only the length", "abc", 0, "… (3 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bounded_printable_text(row.bytes, row.limit), row.text);
    }
}

// Random byte strings, weighted towards lead and continuation bytes, are
// decoded here and by Python's UTF-8 decoder with the "replace" handler,
// which follows the same maximal-subpart rule; the printable form is then
// well-formed and free of control bytes.
TEST(Utf8Text, AgreesWithPythonOnRandomBytes) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 random(24);
    constexpr std::uint8_t alphabet[] = {0x00, 0x1b, 0x41, 0x7f, 0x80, 0x85, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                         0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::vector<std::string> inputs(3000);
    for (std::string& input : inputs) {
        // Lengths run from 0 to 11, so empty strings and sequences cut off at the end both occur.
        const std::size_t length = random() % 12;
        for (std::size_t i = 0; i < length; ++i) {
            input += static_cast<char>(random() % 3 == 0 ? random() % 256 : alphabet[random() % std::size(alphabet)]);
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and `dir` may only be taken from it afterwards.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/text-core-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    {
        // The inner scope closes the stream, so the data is flushed before the child opens the
        // file.
        std::ofstream out(dir / "in.bin", std::ios::binary);
        for (const std::string& input : inputs) {
            // A decimal length and a line feed precede each input, because the bytes may
            // themselves contain line feeds or NULs. The child's output is framed the same way.
            out << input.size() << '\n' << input;
        }
    }
    const std::string script =
        "import sys\n"
        "data = open(sys.argv[1], 'rb').read(); out = open(sys.argv[2], 'wb'); i = 0\n"
        "while i < len(data):\n"
        "    j = data.index(b'\\n', i); n = int(data[i:j]); s = data[j + 1:j + 1 + n]; i = j + 1 + n\n"
        "    t = s.decode('utf-8', 'replace').encode('utf-8'); out.write(b'%d\\n' % len(t) + t)\n";
    // With -c, the arguments after the script start at sys.argv[1], here the input path and then
    // the output path.
    const int status =
        run_program({"/usr/bin/python3", "-c", script, (dir / "in.bin").string(), (dir / "out.bin").string()});
    std::ifstream in(dir / "out.bin", std::ios::binary);
    const std::string expected_all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The output is already in memory, and removing the directory before the assertion cleans up
    // even when the child failed.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0);

    // Start of the next record in the output; records come in the order of `inputs`.
    std::size_t at = 0;
    for (const std::string& input : inputs) {
        const std::size_t newline = expected_all.find('\n', at);
        // Stops at truncated output before a length is parsed from it.
        ASSERT_NE(newline, std::string::npos);
        const std::size_t length = std::stoul(expected_all.substr(at, newline - at));
        const std::string expected = expected_all.substr(newline + 1, length);
        at = newline + 1 + length;
        EXPECT_EQ(lossy_utf8(input), expected);
        const std::string shown = printable_text(input);
        EXPECT_TRUE(is_valid_utf8(shown));
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto c = static_cast<unsigned char>(shown[i]);
            // In well-formed text C2 occurs only as a lead byte, so C2 followed by a byte up to 9F
            // is a control character from U+0080 to U+009F.
            EXPECT_FALSE(c < 0x20 || c == 0x7f || (c == 0xc2 && i + 1 < shown.size() &&
                                                    static_cast<unsigned char>(shown[i + 1]) <= 0x9f));
        }
    }
}

}  // namespace
}  // namespace text_core

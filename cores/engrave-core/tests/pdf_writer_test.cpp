/*
 * Checks the PDF writing layer from the bottom up: single values, content stream operators, then a
 * whole file with its cross-reference table. Values and operators are compared with exact text,
 * since the writer's output is meant to be the same bytes for the same input. Two shortcuts are
 * held against a slower reference: the float form of a real against the double form, and a
 * finished stream against one compression of its whole text. Compressed data is also inflated with
 * zlib itself, so that the writer is not its own judge.
 */
#include <zlib.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf/content_stream.hpp"
#include "pdf/pdf_document.hpp"

namespace engrave_core::pdf {
namespace {

std::string text_of(const Object& object) {
    std::string out;
    write_object(out, object);
    return out;
}

TEST(PdfObject, WritesEveryKindOfValue) {
    struct Row {
        const char* name;
        Object object;
        std::string expected;
    };
    Dict d;
    d.set("Type", name("Page"));
    d.set("Count", 2);
    d.set("Type", name("Pages"));  // replaced in place
    // Reals keep at most four decimals and drop trailing zeros, so 96.456789 becomes 96.4568 and
    // 0.00001 becomes 0. A negative value that rounds to nothing must lose its sign too. PDF has
    // no notation for infinity, so 0 stands in. In names, delimiters, spaces and # itself are
    // written as # and two hex digits, for example a space as #20.
    const std::vector<Row> rows = {
        {"integer", Object(-42), "-42"},
        {"real with two decimals", Object(841.89f), "841.89"},
        {"whole real", Object(38.0), "38"},
        {"negative real", Object(-0.5), "-0.5"},
        {"tiny real", Object(0.00001), "0"},
        {"negative zero", Object(-0.00001), "0"},
        {"rounded real", Object(96.456789), "96.4568"},
        {"not finite", Object(std::numeric_limits<double>::infinity()), "0"},
        {"name", Object(name("F1")), "/F1"},
        {"name with delimiters", Object(name("A B/(x)#")), "/A#20B#2F#28x#29#23"},
        {"literal string", Object(literal_string("a(b)\\c\n")), "(a\\(b\\)\\\\c\\n)"},
        {"hex string", Object(hex_string({0x00, 0x03, 0xFE, 0xab})), "<0003FEAB>"},
        {"reference", Object(Ref{7}), "7 0 R"},
        {"array", Object(Array{{0, 0, 595.28, 841.89}}), "[0 0 595.28 841.89]"},
        {"dictionary", Object(d), "<</Type /Pages /Count 2>>"},
        {"booleans and null", Object(Array{{true, false, Object()}}), "[true false null]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text_of(row.object), row.expected);
    }
}

TEST(ContentStream, OperandsThenTheOperatorOneALine) {
    ContentStream content;
    // Operands are followed by a space and an operator by a newline, so one line holds one
    // complete operation.
    content.real(0.52f);
    content.op("w");
    content.integer(38);
    content.real(741.89f);
    content.op("m");
    content.op("S");
    content.name("F1");
    content.real(22.0f);
    content.op("Tf");
    content.hex_string(std::vector<std::uint8_t>{0, 3, 0x25, 0x8a});
    content.op("Tj");
    EXPECT_EQ(content.pending_text(), "0.52 w\n38 741.89 m\nS\n/F1 22 Tf\n<0003258A> Tj\n");
}

// The float form of a real is the double form of the same value, written
// without the general formatter: random floats of every size and sign, and
// the cases that round (ties go to even, as the formatter does).
TEST(ContentStream, FloatRealsAreWrittenAsTheirDoubleValue) {
    // 0.03125, 0.09375 and 0.15625 are exact in binary and lie halfway between two four-decimal
    // values: to even, they give 0.0312, 0.0938 and 0.1562.
    std::vector<float> values = {0.0f, -0.0f, 0.00004f, -0.00004f, 0.00005f, 0.03125f, 0.09375f, -0.15625f,
                                 841.89f, 557.28f, 1e-30f, 123456.789f, 1e9f, -1e9f, 3.4e38f,
                                 std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        // A fraction below 1 is scaled by a power of two from -20 to 19, so sizes stay under
        // 524288. The two draws are arguments of one call and may be evaluated in either order, so
        // another compiler can test other values from the same seed.
        const float magnitude = std::ldexp(static_cast<float>(random() % 1000000) / 1000000.0f,
                                           static_cast<int>(random() % 40) - 20);
        values.push_back(random() % 2 == 0 ? magnitude : -magnitude);
        // Any 32-bit pattern may come up here, including subnormals, infinities and NaNs. The cast
        // is needed because the generator's result type may be wider than 32 bits, and bit_cast
        // demands equal sizes.
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    }
    for (const float value : values) {
        std::string fast;
        std::string general;
        write_real(fast, value);
        // The cast selects the double overload; without it the float form would be compared with
        // itself.
        write_real(general, static_cast<double>(value));
        // The bit pattern identifies the failing value exactly, even for a NaN.
        ASSERT_EQ(fast, general) << std::bit_cast<std::uint32_t>(value);
    }
}

// zlib's inflate of Flate data, at most `size` bytes.
std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& data, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    // On entry this is the room in the buffer, on return the number of bytes written. Output that
    // does not fit makes uncompress fail instead of being cut short.
    uLongf length = size;
    EXPECT_EQ(uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(length);
    return out;
}

// A long page is compressed when it ends: the bytes are those of
// compressing its whole text at once and inflate back to it; a short page
// is compressed only when that pays.
TEST(ContentStream, CompressesToTheBytesOfCompressingTheWhole) {
    ContentStream long_page;
    std::string whole;  // the same text, kept whole for the reference
    std::mt19937 random(3);
    while (whole.size() < 300000) {
        const float x = static_cast<float>(random() % 60000) / 100.0f;
        const float y = static_cast<float>(random() % 84000) / 100.0f;
        const char* op = random() % 2 == 0 ? "m" : "l";
        long_page.real(x);
        long_page.real(y);
        long_page.op(op);
        // The reference repeats the stream's layout by hand, separators included, because a single
        // differing byte would change the compressed data.
        write_real(whole, x);
        whole += ' ';
        write_real(whole, y);
        whole += ' ';
        whole += op;
        whole += '\n';
    }
    EXPECT_EQ(long_page.text_bytes(), whole.size());
    const Stream stream = std::move(long_page).finish();
    const std::vector<std::uint8_t> whole_bytes(whole.begin(), whole.end());
    const auto reference = flate_compress(whole_bytes);
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(stream.data, *reference);
    ASSERT_NE(stream.dict.find("Filter"), nullptr);
    EXPECT_LT(stream.data.size(), whole.size() / 2);
    // The spare byte leaves room for output that is one byte too long, which then fails the
    // comparison.
    EXPECT_EQ(inflate(stream.data, whole.size() + 1), whole_bytes);

    ContentStream short_page;
    // Two bytes can never gain from Flate: the zlib header and checksum alone take six.
    short_page.op("S");
    const Stream plain = std::move(short_page).finish();
    EXPECT_EQ(plain.data, (std::vector<std::uint8_t>{'S', '\n'}));
    EXPECT_EQ(plain.dict.find("Filter"), nullptr);
}

TEST(PdfDocument, SerialisesObjectsWithATrueCrossReference) {
    Document document("1.7");
    // Reserving first gives the tree number 1 before its children exist; the streams then get 2
    // and 3, and the tree's dictionary can refer to them.
    const Ref tree = document.reserve();
    std::vector<std::uint8_t> long_data(2000, 'x');
    const Ref big = document.add_stream(Stream{{}, long_data});
    const Ref small = document.add_stream(Stream{{}, {'a', 'b'}});
    document.set(tree, Dict{{{"Kids", Array{{big, small}}}}});
    document.trailer().set("Root", tree);
    document.compress_streams();
    const auto bytes = document.serialize();
    ASSERT_TRUE(bytes.has_value());
    const std::string file(bytes->begin(), bytes->end());
    EXPECT_TRUE(file.starts_with("%PDF-1.7\n%"));
    EXPECT_TRUE(file.ends_with("%%EOF\n"));
    // Size is 4 for three objects because the table also counts entry 0.
    EXPECT_NE(file.find("trailer\n<</Size 4 /Root 1 0 R>>"), std::string::npos);

    // Every cross-reference offset points at its object's header.
    const std::size_t xref = std::stoul(file.substr(file.rfind("startxref\n") + 10));
    EXPECT_EQ(file.compare(xref, 5, "xref\n"), 0);
    std::smatch match;
    const std::string table = file.substr(xref);
    // Matches only entries in use, marked n. Entry 0 heads the free list and is marked f, so the
    // first match belongs to object 1.
    std::regex entry("(\\d{10}) 00000 n \n");
    int number = 1;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::size_t offset = std::stoul((*it)[1]);
        // The 6 is the length of " 0 obj", which follows the number.
        EXPECT_EQ(file.compare(offset, std::to_string(number).size() + 6, std::to_string(number) + " 0 obj"), 0);
        ++number;
    }
    // Three entries must have been seen; without this check a table with no matches would pass the
    // loop.
    EXPECT_EQ(number, 4);

    // The long stream is compressed and inflates back; the short one is not.
    const std::size_t big_at = file.find("2 0 obj\n");
    const std::string big_head = file.substr(big_at, file.find("stream\n", big_at) - big_at);
    ASSERT_TRUE(std::regex_search(big_head, match, std::regex("/Length (\\d+) /Filter /FlateDecode|"
                                                              "/Filter /FlateDecode /Length (\\d+)")));
    // The two keys may come in either order, so the length sits in whichever group took part in
    // the match. The match points into big_head, which must stay alive until here.
    const std::size_t length = std::stoul(match[1].matched ? match[1].str() : match[2].str());
    // Skips the 7 characters of the keyword and its newline. The end is taken from the length, as
    // compressed bytes may contain any sequence.
    const std::size_t data_at = file.find("stream\n", big_at) + 7;
    EXPECT_EQ(inflate({file.begin() + static_cast<std::ptrdiff_t>(data_at),
                       file.begin() + static_cast<std::ptrdiff_t>(data_at + length)},
                      4000),
              long_data);
    EXPECT_NE(file.find("3 0 obj\n<</Length 2>>\nstream\nab\nendstream"), std::string::npos);

    EXPECT_EQ(document.serialize(), bytes);  // the same document, the same bytes
}

// A reserved number may already be referred to elsewhere, so serialising without its object
// returns an error naming the number, not a file.
TEST(PdfDocument, ReservedObjectMustBeWritten) {
    Document document("1.7");
    (void)document.reserve();
    const auto bytes = document.serialize();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "PDF object 1 was reserved but never written");
}

}  // namespace
}  // namespace engrave_core::pdf

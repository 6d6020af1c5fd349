#include <zlib.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(PdfDocument, ContentOperationsOneALine) {
    const std::vector<Operation> ops = {{"w", {0.52f}}, {"m", {38, 741.89}}, {"S", {}}, {"Tj", {hex_string({0, 3})}}};
    const auto bytes = encode_operations(ops);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0.52 w\n38 741.89 m\nS\n<0003> Tj\n");
}

std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& data, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    uLongf length = size;
    EXPECT_EQ(uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(length);
    return out;
}

TEST(PdfDocument, SerialisesObjectsWithATrueCrossReference) {
    Document document("1.7");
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
    EXPECT_NE(file.find("trailer\n<</Size 4 /Root 1 0 R>>"), std::string::npos);

    // Every cross-reference offset points at its object's header.
    const std::size_t xref = std::stoul(file.substr(file.rfind("startxref\n") + 10));
    EXPECT_EQ(file.compare(xref, 5, "xref\n"), 0);
    std::smatch match;
    const std::string table = file.substr(xref);
    std::regex entry("(\\d{10}) 00000 n \n");
    int number = 1;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::size_t offset = std::stoul((*it)[1]);
        EXPECT_EQ(file.compare(offset, std::to_string(number).size() + 6, std::to_string(number) + " 0 obj"), 0);
        ++number;
    }
    EXPECT_EQ(number, 4);

    // The long stream is compressed and inflates back; the short one is not.
    const std::size_t big_at = file.find("2 0 obj\n");
    const std::string big_head = file.substr(big_at, file.find("stream\n", big_at) - big_at);
    ASSERT_TRUE(std::regex_search(big_head, match, std::regex("/Length (\\d+) /Filter /FlateDecode|"
                                                              "/Filter /FlateDecode /Length (\\d+)")));
    const std::size_t length = std::stoul(match[1].matched ? match[1].str() : match[2].str());
    const std::size_t data_at = file.find("stream\n", big_at) + 7;
    EXPECT_EQ(inflate({file.begin() + static_cast<std::ptrdiff_t>(data_at),
                       file.begin() + static_cast<std::ptrdiff_t>(data_at + length)},
                      4000),
              long_data);
    EXPECT_NE(file.find("3 0 obj\n<</Length 2>>\nstream\nab\nendstream"), std::string::npos);

    EXPECT_EQ(document.serialize(), bytes);  // the same document, the same bytes
}

TEST(PdfDocument, ReservedObjectMustBeWritten) {
    Document document("1.7");
    (void)document.reserve();
    const auto bytes = document.serialize();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "PDF object 1 was reserved but never written");
}

}  // namespace
}  // namespace engrave_core::pdf

/*
 * Checks the MusicXML writer from its smallest pieces up to whole documents. Escaping and number
 * formatting come first, then the event lines of a single measure, then complete scores with
 * header, attributes, tempo, harmony and barlines. Small helpers build models that differ from the
 * defaults just where a case needs it. Expected text is compared literally, so indentation,
 * element order and line breaks of the output are part of what is pinned. Tests of whole documents
 * also pass several results to xmllint, because matching fragments do not prove that the document
 * around them is well formed.
 */
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "musicxml/measure_events.hpp"
#include "musicxml/xml_escape.hpp"
#include "musicxml/xml_numbers.hpp"
#include "score_core/musicxml_writer.hpp"
#include "test_support/text_lines.hpp"
#include "test_support/xml_wellformed.hpp"

namespace score_core {
namespace {

using test_support::count_of;
using test_support::lines_of;
using test_support::xmllint_accepts;

// Sets the divisions per quarter note and leaves the other attributes at their defaults. The
// attributes test below shows those as 4/4, no sharps or flats, major, and two staves with a G and
// an F clef.
MeasureAttributes attributes_at(std::uint16_t divisions) {
    MeasureAttributes attributes;
    attributes.divisions = divisions;
    return attributes;
}

// The velocity of 90 is the reference for dynamics, which MusicXML gives as a percentage of 90.
// Notes built here are therefore written with dynamics="100", and tests that match a whole note
// line rely on that.
NoteEvent xml_note(std::uint64_t id, std::uint32_t start, std::uint32_t duration, SpelledPitch pitch = {step_c, 0, 4},
               std::uint8_t staff = 1, std::uint16_t voice = 1) {
    NoteEvent event;
    event.id = id;
    event.start = start;
    event.duration = duration;
    event.pitch = pitch;
    event.staff = staff;
    event.voice = voice;
    event.velocity = 90;
    return event;
}

// The initializer follows the member order of RestEvent, where voice comes before staff. That is
// the reverse of this helper's parameters, which match those of xml_note.
RestEvent rest(std::uint64_t id, std::uint32_t start, std::uint32_t duration, std::uint8_t staff = 1,
               std::uint16_t voice = 1) {
    return RestEvent{id, start, duration, voice, staff};
}

// The writer appends to the string it is given, so the text starts empty and the result holds the
// lines of this measure alone.
std::string events_text(const ScoreMeasure& measure) {
    std::string out;
    write_measure_events(out, measure);
    return out;
}

// The id P1 and the name Keyboard reappear in the expected lines of the header test, so changing
// them here breaks that test. The measures are taken by value and moved into the part.
ScoreModel one_part(std::vector<ScoreMeasure> measures) {
    ScoreModel score;
    score.parts.push_back(ScorePart::create("P1", "Keyboard"));
    score.parts[0].measures = std::move(measures);
    return score;
}

TEST(XmlEscape, ReplacesFiveCharactersAndDropsWhatXmlCannotCarry) {
    struct Row {
        const char* name;
        std::string text;
        std::string escaped;
    };
    // Literals are split after a hex escape when the next letter is itself a hex digit, since
    // "\x01b" would be read as one longer escape. The explicit lengths, 6 and 3, let the strings
    // be built from counted bytes; without the 3, construction would stop at the NUL. DEL (0x7F)
    // and U+FFFD are legal in XML and must survive, although they sit right beside dropped
    // characters.
    const std::vector<Row> rows = {
        {"plain", "Keyboard", "Keyboard"},
        {"five entities", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"controls dropped", std::string("a\x01" "b\x1f" "c\x7f", 6), "abc\x7f"},
        {"nul dropped", std::string("a\0b", 3), "ab"},
        {"tab, line feed and carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"U+FFFE and U+FFFF dropped", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
        {"other characters kept", "\xC3\xA9\xEF\xBF\xBD\xE6\xA5\xBD", "\xC3\xA9\xEF\xBF\xBD\xE6\xA5\xBD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        append_escaped(out, row.text);
        EXPECT_EQ(out, row.escaped);
    }
}

// Two formats for the same float: the shortest decimal without an exponent that still identifies
// the value, and the nearest integer.
TEST(XmlNumbers, ShortestPositionalFloatsAndRoundedIntegers) {
    struct Row {
        float value;
        const char* shortest;
        const char* rounded;
    };
    // Halves round away from zero: 96.5 gives 97, 90.5 gives 91 and -2.5 gives -3, where rounding
    // halves to even would give 96, 90 and -2. For 1e20f the two columns differ because the
    // shortest form needs one significant digit, while the integer form spells out the exact value
    // the float holds.
    const std::vector<Row> rows = {
        {120.0f, "120", "120"},           {96.5f, "96.5", "97"},  {120.4f, "120.4", "120"},
        {90.5f, "90.5", "91"},            {89.5f, "89.5", "90"},  {0.1f, "0.1", "0"},
        {1e20f, "100000000000000000000", "100000002004087734272"}, {1e-5f, "0.00001", "0"},
        {133.33333f, "133.33333", "133"},         {-2.5f, "-2.5", "-3"},
        {0.0f, "0", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shortest);
        // Both functions append, so each gets its own empty string.
        std::string shortest;
        append_float(shortest, row.value);
        EXPECT_EQ(shortest, row.shortest);
        EXPECT_EQ(std::stof(shortest), row.value);  // reads back as the same float
        std::string rounded;
        append_rounded(rounded, row.value);
        EXPECT_EQ(rounded, row.rounded);
    }
}

// MusicXML moves its position by the duration of a plain note but not by that of a chord member.
// Writing the longest note first therefore leaves the position at the end of the whole chord.
TEST(MeasureEvents, ChordNotesFollowTheLongestAndKeepThePosition) {
    // Three notes start at 0 with lengths 480, 960 and 480. The C of 960 is written first,
    // although it is second in the list, and E and G follow in list order as chord members.
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(480));
    measure.events = {xml_note(1, 0, 480, {step_e, 0, 4}), xml_note(2, 0, 960, {step_c, 0, 4}),
                      xml_note(3, 0, 480, {step_g, 0, 4}), xml_note(4, 960, 480, {step_d, 0, 4})};
    const auto lines = lines_of(events_text(measure));
    // An assertion that ends the test, because the lines are indexed next and a shorter result
    // would be read out of range.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "      <note dynamics=\"100\"><pitch><step>C</step><octave>4</octave></pitch><duration>960</duration>"
              "<voice>1</voice><type>half</type><staff>1</staff></note>");
    // Offset 6 is the width of the indentation, so the match must be the element that opens the
    // line. The chord element has to come before the pitch.
    EXPECT_EQ(lines[1].find("<note dynamics=\"100\"><chord/><pitch><step>E</step>"), 6u);
    EXPECT_EQ(lines[2].find("<note dynamics=\"100\"><chord/><pitch><step>G</step>"), 6u);
    // The D follows at 960 without a move: the chord's position is 960.
    EXPECT_EQ(lines[3].find("<note dynamics=\"100\"><pitch><step>D</step>"), 6u);
}

// A lane is the notes of one staff and voice. The file has a single running position, so each
// further lane first goes back to the start of the measure and then skips forward to its first
// event.
TEST(MeasureEvents, LanesAreJoinedByBackupAndGapsByForward) {
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(480));
    // The staff 2 note stands first in the list, yet the staff 1 lane is written first. Its two
    // notes end at 960 + 960 = 1920, so a backup of 1920 returns to 0 and a forward of 480 reaches
    // the start of the C5 in voice 5.
    measure.events = {xml_note(1, 480, 960, {step_c, 0, 5}, 2, 5), xml_note(2, 0, 960), xml_note(3, 960, 960)};
    const auto lines = lines_of(events_text(measure));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].find("<step>C</step><octave>4</octave>"), lines[0].find("<step>"));
    EXPECT_EQ(lines[2], "      <backup><duration>1920</duration></backup>");
    EXPECT_EQ(lines[3], "      <forward><duration>480</duration></forward>");
    EXPECT_NE(lines[4].find("<voice>5</voice>"), std::string::npos);
    // No move after the last lane.
    EXPECT_EQ(events_text(ScoreMeasure::create("1", attributes_at(480))), "");
}

// A note and a rest that share start, staff and voice cannot form a chord. The note goes first, a
// backup of its 480 returns to the common start, and the rest follows as an entry of its own,
// although it leads the event list.
TEST(MeasureEvents, ARestBesideANoteIsNoChordMember) {
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(480));
    measure.events = {rest(1, 0, 480), xml_note(2, 0, 480)};
    const auto lines = lines_of(events_text(measure));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("<pitch>"), std::string::npos);
    EXPECT_EQ(lines[1], "      <backup><duration>480</duration></backup>");
    // The full line also shows that a rest carries no dynamics attribute.
    EXPECT_EQ(lines[2], "      <note><rest/><duration>480</duration><voice>1</voice><type>quarter</type>"
                        "<staff>1</staff></note>");
}

// Each row writes one note under a given key signature and looks for a piece of text that must
// appear and, where given, one that must not.
TEST(MeasureEvents, NoteLineDetails) {
    struct Row {
        const char* name;
        NoteEvent event;
        std::int8_t fifths;
        std::string expected_piece;
        std::string absent_piece;
    };
    NoteEvent tied = xml_note(1, 0, 480);
    tied.tie_start = true;
    tied.tie_stop = true;
    NoteEvent loud = xml_note(1, 0, 480);
    loud.velocity = 127;
    NoteEvent medium = xml_note(1, 0, 480);
    medium.velocity = 100;
    // With 480 divisions, 720 is 480 × 1.5, a dotted quarter, and 160 is 240 × 2/3, a triplet
    // eighth. A length of 100 fits no note type, so the type element is left out while the
    // duration stays valid. An alter of 0 is written for F natural because one sharp alters F; C
    // is untouched by that key and gets none. Dynamics are velocity × 100 / 90: 100 gives 111 and
    // 127 gives 141.
    const std::vector<Row> rows = {
        {"natural F against one sharp", xml_note(1, 0, 480, {step_f, 0, 4}), 1, "<step>F</step><alter>0</alter>", ""},
        {"sharp F", xml_note(1, 0, 480, {step_f, 1, 4}), 1, "<step>F</step><alter>1</alter>", ""},
        {"C in G major", xml_note(1, 0, 480, {step_c, 0, 4}), 1, "<step>C</step><octave>", "<alter>"},
        {"E flat in three flats", xml_note(1, 0, 480, {step_e, -1, 4}), -3, "<step>E</step><alter>-1</alter>", ""},
        {"quarter", xml_note(1, 0, 480), 0, "<type>quarter</type><staff>", "<dot/>"},
        {"dotted quarter", xml_note(1, 0, 720), 0, "<type>quarter</type><dot/><staff>", ""},
        {"triplet eighth", xml_note(1, 0, 160), 0,
         "<type>eighth</type><time-modification><actual-notes>3</actual-notes><normal-notes>2</normal-notes>"
         "</time-modification><staff>",
         ""},
        {"unspellable", xml_note(1, 0, 100), 0, "<voice>1</voice><staff>1</staff>", "<type>"},
        {"tie stop before tie start", tied, 0,
         "<tie type=\"stop\"/><tie type=\"start\"/><voice>", ""},
        {"tied stop before tied start", tied, 0,
         "<notations><tied type=\"stop\"/><tied type=\"start\"/></notations>", ""},
        {"velocity 90", xml_note(1, 0, 480), 0, "<note dynamics=\"100\">", ""},
        {"velocity 100", medium, 0, "<note dynamics=\"111\">", ""},
        {"velocity 127", loud, 0, "<note dynamics=\"141\">", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeasureAttributes attributes = attributes_at(480);
        attributes.key_fifths = row.fifths;
        // The key signature is set before the measure is created, since the spelling of
        // alterations depends on the attributes the measure holds.
        ScoreMeasure measure = ScoreMeasure::create("1", attributes);
        measure.events = {row.event};
        const std::string text = events_text(measure);
        EXPECT_NE(text.find(row.expected_piece), std::string::npos) << text;
        // An empty piece means there is nothing to exclude. Searching for an empty string finds it
        // at position 0, so without this test such rows would fail.
        if (!row.absent_piece.empty()) {
            EXPECT_EQ(text.find(row.absent_piece), std::string::npos) << text;
        }
    }
}

// A measure keeps the slurs of its notes by event id; they are written in
// their order, after the ties, and only at the note they belong to.
TEST(MeasureEvents, SlursAreWrittenAtTheirNote) {
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(480));
    NoteEvent tied = xml_note(2, 480, 480);
    tied.tie_start = true;
    measure.events = {xml_note(1, 0, 480), tied, xml_note(3, 960, 480)};
    // Slur 2 is listed before slur 1 and is expected in that order, so the writer must not sort by
    // number. The key 2 is the id of the second note, not an index.
    measure.event_slurs[2] = {{slur_start, 2}, {slur_stop, 1}};
    // An entry with no slurs must behave like a missing entry. Otherwise the third note would get
    // an empty notations element.
    measure.event_slurs[3] = {};
    const auto lines = lines_of(events_text(measure));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("<notations>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("<notations><tied type=\"start\"/><slur number=\"2\" type=\"start\"/>"
                            "<slur number=\"1\" type=\"stop\"/></notations></note>"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].find("<notations>"), std::string::npos) << lines[2];
}

// A notation entry is found by event id and has two kinds of content. Its measure-rest flag counts
// while the entry's duration equals that of the event, whereas its tuplet marks are applied
// regardless of duration.
TEST(MeasureEvents, EntriesGiveMeasureRestsAndTupletMarks) {
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(480));
    // Entry and rest both last 1920, which is 4 × 480, so the rest is written as a measure rest of
    // type whole.
    EventNotation whole;
    whole.duration = 1920;
    whole.measure_rest = true;
    measure.event_notations[1] = whole;
    measure.events = {rest(1, 0, 1920)};
    EXPECT_NE(events_text(measure).find("<rest measure=\"yes\"/><duration>1920</duration><voice>1</voice>"
                                        "<type>whole</type>"),
              std::string::npos);
    // The entry for id 1 is still in place with a duration of 1920, but the rest now lasts 1440.
    // The entry no longer fits, and the type is derived from the length instead: 960 × 1.5 is a
    // dotted half.
    measure.events = {rest(1, 0, 1440)};
    EXPECT_NE(events_text(measure).find("<rest/><duration>1440</duration><voice>1</voice><type>half</type><dot/>"),
              std::string::npos);

    EventNotation marked;
    marked.duration = 999;  // tuplet marks apply whatever the duration
    // Without actual and normal counts the mark becomes an empty element with attributes alone.
    // Placement 1 is written as below and 0 as above, and a false bracket is written as "no" and
    // not left out.
    TupletMark bare;
    bare.actual.reset();
    bare.normal.reset();
    bare.bracket = false;
    bare.placement = 1;
    // The last field is the tuplet number, which lets this stop be told apart from the start with
    // number 1 on the same note.
    TupletMark numbered{3, 2, tuplet_stop, true, 0, tuplet_show_both, 2};
    marked.tuplet_marks = {bare, numbered};
    measure.event_notations[2] = marked;
    measure.events = {xml_note(2, 0, 160)};
    EXPECT_NE(events_text(measure).find(
                  "<notations><tuplet type=\"start\" number=\"1\" bracket=\"no\" placement=\"below\" "
                  "show-number=\"actual\"/><tuplet type=\"stop\" number=\"2\" bracket=\"yes\" placement=\"above\" "
                  "show-number=\"both\"><tuplet-actual><tuplet-number>3</tuplet-number></tuplet-actual>"
                  "<tuplet-normal><tuplet-number>2</tuplet-number></tuplet-normal></tuplet></notations>"),
              std::string::npos);
}

// With no parts the part list is still written, empty, and no title or composer elements appear.
TEST(MusicXml, ScoreWithoutPartsIsTheBareSkeleton) {
    EXPECT_EQ(write_musicxml(ScoreModel{}, {}, false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"3.1\">\n  <part-list>\n"
              "  </part-list>\n</score-partwise>\n");
}

// Asked before every measure; the document is the plain form's while it
// answers false, and none once it answers true.
TEST(MusicXml, StopsWhenAskedBetweenMeasures) {
    std::vector<ScoreMeasure> measures;
    for (int m = 0; m < 5; ++m) {
        measures.push_back(ScoreMeasure::create(std::to_string(m + 1), attributes_at(960)));
        // A length of 3840 is four quarters of 960, so each note fills its 4/4 measure.
        measures.back().events.emplace_back(xml_note(static_cast<std::uint64_t>(m + 1), 0, 3840));
    }
    const ScoreModel score = one_part(std::move(measures));
    int asked = 0;
    // The form with a callback returns an optional, while the one without returns the text
    // directly.
    const auto whole = write_musicxml(score, {}, false, [&] {
        ++asked;
        return false;
    });
    // Stops the test here when there is no value, because the optional is dereferenced on the next
    // line.
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, write_musicxml(score, {}, false));
    EXPECT_EQ(asked, 5);
    // The values cover the first, a middle and the last measure. Stopping at 5 still gives no
    // document, although four measures are already done.
    for (const int stop_at : {1, 3, 5}) {
        SCOPED_TRACE(stop_at);
        int calls = 0;
        EXPECT_FALSE(write_musicxml(score, {}, false, [&] { return ++calls >= stop_at; }).has_value());
        // Once the answer is true it is not asked for again, so the number of calls equals the
        // call that stopped it.
        EXPECT_EQ(calls, stop_at);
    }
}

// Covers what precedes the music: title and composer, the part list, and the ids that link a part
// to its instrument.
TEST(MusicXml, HeaderPartListAndInstrumentIds) {
    ScoreModel score = one_part({ScoreMeasure::create("1", attributes_at(960))});
    std::string text = write_musicxml(score, {}, false);
    // An empty title or composer leaves its element out entirely.
    EXPECT_EQ(text.find("<work>"), std::string::npos);
    EXPECT_EQ(text.find("<identification>"), std::string::npos);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[2], "  <part-list>");
    EXPECT_EQ(lines[3], "    <score-part id=\"P1\">");
    EXPECT_EQ(lines[4], "      <part-name>Keyboard</part-name>");
    EXPECT_EQ(lines[5], "      <score-instrument id=\"I1\"><instrument-name>Keyboard</instrument-name></score-instrument>");
    EXPECT_EQ(lines[6], "      <midi-instrument id=\"I1\"><midi-program>1</midi-program></midi-instrument>");
    EXPECT_EQ(lines[7], "    </score-part>");
    EXPECT_EQ(lines[9], "  <part id=\"P1\">");

    // Both texts hold markup characters, which shows that header fields go through the escaping.
    // The match runs on to the part list, so the order work, identification, part-list is fixed
    // too.
    score.title = "Etude & Fugue";
    score.composer = "A <B>";
    text = write_musicxml(score, {}, false);
    EXPECT_NE(text.find("\n  <work><work-title>Etude &amp; Fugue</work-title></work>\n"
                        "  <identification><creator type=\"composer\">A &lt;B&gt;</creator></identification>\n"
                        "  <part-list>\n"),
              std::string::npos);

    // Programs count from 0 in the model and from 1 in the file, and the result is capped at 128.
    // So 4 becomes 5 and 127 becomes 128, and 255, which lies outside the MIDI range, also becomes
    // 128.
    for (const auto& [program, written] : std::vector<std::pair<int, int>>{{0, 1}, {4, 5}, {80, 81}, {127, 128}, {255, 128}}) {
        SCOPED_TRACE(program);
        score.parts[0].midi_program = static_cast<std::uint8_t>(program);
        EXPECT_NE(write_musicxml(score, {}, false).find("<midi-program>" + std::to_string(written) + "</midi-program>"),
                  std::string::npos);
    }

    // Ids must be unique across an XML document, so instrument ids step over any that a part
    // already uses. With a part named I1 the instruments get I2 and I3; with parts I1 and I2 they
    // get I3 and I4.
    ScoreModel clash;
    clash.parts = {ScorePart::create("I1", "A"), ScorePart::create("P2", "B")};
    text = write_musicxml(clash, {}, false);
    EXPECT_NE(text.find("<score-instrument id=\"I2\">"), std::string::npos);
    EXPECT_NE(text.find("<score-instrument id=\"I3\">"), std::string::npos);
    clash.parts = {ScorePart::create("I1", "A"), ScorePart::create("I2", "B")};
    text = write_musicxml(clash, {}, false);
    EXPECT_NE(text.find("<score-instrument id=\"I3\">"), std::string::npos);
    EXPECT_NE(text.find("<score-instrument id=\"I4\">"), std::string::npos);
}

// Measure 2 repeats the attributes of measure 1 and gets no block, so four measures give three
// blocks. A block is written in full, not as a difference: measure 4 repeats the unchanged time
// signature.
TEST(MusicXml, AttributesAreWrittenAtTheStartAndOnEveryChange) {
    MeasureAttributes first = attributes_at(960);
    MeasureAttributes changed_key = first;
    changed_key.key_fifths = -3;
    // Mode 2 is written without a mode element, so the key of measure 3 carries its fifths alone.
    changed_key.key_mode = 2;
    MeasureAttributes single_clef = changed_key;
    // With one clef the staves element disappears, but the clef keeps its number. The last value
    // is the octave change, written only when it is not zero, as the plain clefs of measure 1
    // show.
    single_clef.clefs = {Clef{ClefSign::G, 2, -1}};
    single_clef.transpose_chromatic = -2;
    single_clef.transpose_octave = -1;
    const ScoreModel score = one_part({ScoreMeasure::create("1", first), ScoreMeasure::create("2", first),
                                       ScoreMeasure::create("3", changed_key), ScoreMeasure::create("4", single_clef)});
    const std::string text = write_musicxml(score, {}, false);
    EXPECT_EQ(count_of(text, "<attributes>"), 3u);
    // The match continues to the end of measure 2 and so proves that it holds no attributes.
    EXPECT_NE(text.find("    <measure number=\"1\">\n      <attributes>\n        <divisions>960</divisions>\n"
                        "        <key><fifths>0</fifths><mode>major</mode></key>\n"
                        "        <time><beats>4</beats><beat-type>4</beat-type></time>\n"
                        "        <staves>2</staves>\n"
                        "        <clef number=\"1\"><sign>G</sign><line>2</line></clef>\n"
                        "        <clef number=\"2\"><sign>F</sign><line>4</line></clef>\n"
                        "      </attributes>\n    </measure>\n    <measure number=\"2\">\n    </measure>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("        <key><fifths>-3</fifths></key>\n"), std::string::npos);
    EXPECT_NE(text.find("        <time><beats>4</beats><beat-type>4</beat-type></time>\n"
                        "        <clef number=\"1\"><sign>G</sign><line>2</line><clef-octave-change>-1"
                        "</clef-octave-change></clef>\n"
                        "        <transpose><chromatic>-2</chromatic><octave-change>-1</octave-change></transpose>\n"),
              std::string::npos);
    EXPECT_TRUE(xmllint_accepts(text));
}

// A measure can carry a plain tempo number or a list of directions. The plain number is the
// fallback for when the list is empty.
TEST(MusicXml, PlainTempoAndTempoDirections) {
    struct Row {
        const char* name;
        std::optional<float> tempo;
        std::string line;
    };
    // The printed metronome mark is rounded while the playback tempo keeps its fraction: 120.4
    // shows 120 and plays 120.4. Zero, negative, infinite and NaN tempos write no direction at
    // all.
    const std::vector<Row> rows = {
        {"120.4", 120.4f,
         "      <direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
         "<per-minute>120</per-minute></metronome></direction-type><sound tempo=\"120.4\"/></direction>"},
        {"90.5", 90.5f,
         "      <direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
         "<per-minute>91</per-minute></metronome></direction-type><sound tempo=\"90.5\"/></direction>"},
        {"zero", 0.0f, ""},
        {"negative", -5.0f, ""},
        {"not a number", std::nanf(""), ""},
        {"infinite", INFINITY, ""},
        {"none", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(960));
        measure.tempo = row.tempo;
        const std::string text = write_musicxml(one_part({measure}), {}, false);
        if (row.line.empty()) {
            EXPECT_EQ(text.find("<direction"), std::string::npos);
        } else {
            EXPECT_NE(text.find("\n" + row.line + "\n"), std::string::npos) << text;
        }
    }

    // A builder-style direction: one line, no moves; directions win over the tempo.
    TempoDirection plain;
    plain.beat_unit = "quarter";
    // The per-minute text is copied as given, so "120.0" keeps its decimal, while the sound tempo
    // is formatted from the float and becomes "120".
    plain.per_minute = "120.0";
    plain.sound_tempo = 120.0f;
    ScoreMeasure measure = ScoreMeasure::create("1", attributes_at(960));
    measure.tempo = 60.0f;
    measure.directions = {plain};
    std::string text = write_musicxml(one_part({measure}), {}, false);
    // The match spans from the end of the attributes to the end of the measure, which leaves no
    // room for a second direction from the tempo of 60.
    EXPECT_NE(text.find("      </attributes>\n      <direction placement=\"above\"><direction-type><metronome>"
                        "<beat-unit>quarter</beat-unit><per-minute>120.0</per-minute></metronome></direction-type>"
                        "<sound tempo=\"120\"/></direction>\n    </measure>\n"),
              std::string::npos)
        << text;

    // Sets the optional fields together to fix where their attributes and elements go. An offset
    // is written as an element and does not move the position.
    TempoDirection later = plain;
    later.position = 480;
    later.placement_below = true;
    later.print_object_no = true;
    later.parentheses = true;
    later.beat_unit_dots = 1;
    later.offset = -20;
    later.offset_sound = true;
    // With neither beat unit nor per-minute text there is nothing to print, so a bare sound
    // element is written. Its offset becomes a child element.
    TempoDirection sound_only;
    sound_only.sound_tempo = 96.5f;
    sound_only.position = 240;
    sound_only.offset = 10;
    sound_only.offset_sound = true;
    // Directions keep their list order even when positions run backwards: forward 480 to the
    // first, backup 240 to the second at 240, then backup 240 to the measure start, so that the
    // events begin at 0.
    measure.directions = {later, sound_only};
    text = write_musicxml(one_part({measure}), {}, false);
    EXPECT_NE(text.find("      <forward><duration>480</duration></forward>\n"
                        "      <direction placement=\"below\"><direction-type><metronome print-object=\"no\" "
                        "parentheses=\"yes\"><beat-unit>quarter</beat-unit><beat-unit-dot/><per-minute>120.0"
                        "</per-minute></metronome></direction-type><offset sound=\"yes\">-20</offset>"
                        "<sound tempo=\"120\"/></direction>\n"
                        "      <backup><duration>240</duration></backup>\n"
                        "<sound tempo=\"96.5\"><offset>10</offset></sound>\n"
                        "      <backup><duration>240</duration></backup>\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(xmllint_accepts(text));
}

// Chord symbols are matched to a part and a measure by zero-based index. Marks that point outside
// the score are skipped without an error.
TEST(MusicXml, HarmonyMarks) {
    const ScoreModel score = one_part({ScoreMeasure::create("1", attributes_at(960)),
                                       ScoreMeasure::create("2", attributes_at(960))});
    // After kind and text come part, measure, offset, root step and alter, then bass step and
    // alter. Steps count from A as 0, so 5 is F and 1 is B, and a bass step of 7 means no bass.
    // This mark has measure index 1 and appears in the measure numbered 2.
    HarmonyMark minor{"minor-seventh", "m7", 0, 1, 480, 0, 0, 7, 0};
    HarmonyMark slash{"major", "", 0, 0, 0, 5, 1, 1, -1};
    // The score has two measures and one part, so measure index 9 here and part index 1 in the
    // next mark match nothing. Two of the four marks remain.
    HarmonyMark missing{"major", "", 0, 9, 0, 2, 0, 7, 0};
    HarmonyMark other_part{"major", "", 1, 0, 0, 2, 0, 7, 0};
    const std::vector<HarmonyMark> marks = {minor, slash, missing, other_part};
    std::string text = write_musicxml(score, marks, false);
    EXPECT_EQ(count_of(text, "<harmony"), 2u);
    // An offset of zero is left out, but an empty kind text is still written as text="".
    EXPECT_NE(text.find("      <harmony placement=\"above\"><root><root-step>F</root-step><root-alter>1</root-alter>"
                        "</root><kind text=\"\">major</kind><bass><bass-step>B</bass-step><bass-alter>-1</bass-alter>"
                        "</bass><staff>1</staff></harmony>\n"),
              std::string::npos);
    EXPECT_NE(text.find("    <measure number=\"2\">\n      <harmony placement=\"above\"><root><root-step>A</root-step>"
                        "</root><kind text=\"m7\">minor-seventh</kind><offset>480</offset><staff>1</staff>"
                        "</harmony>\n"),
              std::string::npos);
    // The last argument hides the symbols instead of dropping them: the harmonies stay in the file
    // with print-object="no", which takes the place of the placement attribute.
    text = write_musicxml(score, marks, true);
    EXPECT_EQ(count_of(text, "<harmony print-object=\"no\">"), 2u);
    EXPECT_EQ(count_of(text, "placement=\"above\""), 0u);
}

// One score and the barlines it must produce. The measures form the whole part, so a case with one
// measure has no following barline to move anything to.
struct BarlineCase {
    const char* name;
    std::vector<ScoreMeasure> measures;
    std::vector<std::string> barlines;  // every barline line of the document, in order
};

// Relies on the writer putting each barline on a line of its own, so one line found is one
// complete barline.
std::vector<std::string> barline_lines(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        if (line.find("<barline") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A barline can hold one ending and one repeat. What does not fit on a right barline moves to the
// left barline of the next measure, which is the same boundary in the score.
TEST(MusicXml, BarlinesFollowTheSchemasOrderAndLimits) {
    const auto measure = [](std::string number) { return ScoreMeasure::create(std::move(number), attributes_at(1)); };
    // Applies a change to a fresh measure and returns it, so cases do not share state.
    const auto with = [&](auto change) {
        ScoreMeasure m = measure("1");
        change(m);
        return m;
    };
    std::vector<BarlineCase> cases;
    cases.push_back({"regular barline writes nothing", {measure("1")}, {}});
    cases.push_back({"final style only",
                     {with([](ScoreMeasure& m) { m.end_bar_style = 2; })},
                     {"      <barline location=\"right\"><bar-style>light-heavy</bar-style></barline>"}});
    // A repeat count of 0 is raised to 1, and the repeat itself is kept. The heavy bar style comes
    // with the repeat without being set.
    cases.push_back({"backward repeat of 0 times",
                     {with([](ScoreMeasure& m) { m.repeat_backward = 0; })},
                     {"      <barline location=\"right\"><bar-style>light-heavy</bar-style>"
                      "<repeat direction=\"backward\" times=\"1\"/></barline>"}});
    cases.push_back({"two numbers on one ending",
                     {with([](ScoreMeasure& m) { m.endings = {{{1, 2}, ending_right, ending_start}}; })},
                     {"      <barline location=\"right\"><ending number=\"1,2\" type=\"start\"/></barline>"}});
    // The ending has no numbers, and the writer falls back to "1" because the attribute needs a
    // value.
    cases.push_back({"forward repeat on the left with an ending: ending before repeat",
                     {with([](ScoreMeasure& m) {
                         m.repeat_forward_left = true;
                         m.endings = {{{}, ending_left, ending_start}};
                     })},
                     {"      <barline location=\"left\"><bar-style>heavy-light</bar-style>"
                      "<ending number=\"1\" type=\"start\"/><repeat direction=\"forward\"/></barline>"}});
    // The backward repeat stays on the right barline of measure 1, and the forward repeat becomes
    // the left barline of measure 2.
    cases.push_back({"backward and forward repeat on one boundary are split",
                     {with([](ScoreMeasure& m) {
                          m.repeat_backward = 2;
                          m.repeat_forward_right = true;
                      }),
                      measure("2")},
                     {"      <barline location=\"right\"><bar-style>light-heavy</bar-style>"
                      "<repeat direction=\"backward\" times=\"2\"/></barline>",
                      "      <barline location=\"left\"><bar-style>heavy-light</bar-style>"
                      "<repeat direction=\"forward\"/></barline>"}});
    // The stop stays with the backward repeat on the right, and the start moves over to measure 2.
    // The moved ending brings no bar style with it.
    cases.push_back({"stop and start endings on one right barline are split",
                     {with([](ScoreMeasure& m) {
                          m.repeat_backward = 1;
                          m.endings = {{{1}, ending_right, ending_stop}, {{2}, ending_right, ending_start}};
                      }),
                      measure("2")},
                     {"      <barline location=\"right\"><bar-style>light-heavy</bar-style>"
                      "<ending number=\"1\" type=\"stop\"/><repeat direction=\"backward\" times=\"1\"/></barline>",
                      "      <barline location=\"left\"><ending number=\"2\" type=\"start\"/></barline>"}});
    // The right barline is taken by the backward repeat and there is no next measure, so the
    // forward repeat is dropped.
    cases.push_back({"a forward repeat after the last measure has no place",
                     {with([](ScoreMeasure& m) {
                         m.repeat_backward = 1;
                         m.repeat_forward_right = true;
                     })},
                     {"      <barline location=\"right\"><bar-style>light-heavy</bar-style>"
                      "<repeat direction=\"backward\" times=\"1\"/></barline>"}});
    // Location 7 is neither left nor right, so the ending matches no barline and is ignored.
    cases.push_back({"endings with an unknown location belong nowhere",
                     {with([](ScoreMeasure& m) { m.endings = {{{1}, 7, ending_start}}; })},
                     {}});
    for (const BarlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = write_musicxml(one_part(c.measures), {}, false);
        // Comparing whole lists catches a missing, an extra and a misplaced barline alike.
        EXPECT_EQ(barline_lines(text), c.barlines);
        EXPECT_TRUE(xmllint_accepts(text));
        for (const std::string& line : barline_lines(text)) {
            EXPECT_LE(count_of(line, "<ending"), 1u);
            EXPECT_LE(count_of(line, "<repeat"), 1u);
        }
    }
}

// Every combination of repeat flags and up to two endings per side on two
// measures: each barline holds at most one ending and one repeat, in the
// order style, ending, repeat; backward repeats are never lost, and a
// forward repeat of the first measure is written once (on its own
// barline, or on the next measure's left barline when it shares the
// boundary with a backward repeat).
TEST(MusicXml, BarlinePlansStayWithinTheSchemaForEveryCombination) {
    // Three bits per measure: bit 3m is the forward repeat on the left, 3m + 1 the backward repeat
    // and 3m + 2 the forward repeat on the right. For example, 10 is binary 001010: a backward
    // repeat in the first measure and a forward repeat on the left of the second. With 0 to 2
    // endings per side this makes 64 × 9 = 576 scores.
    for (int bits = 0; bits < (1 << 6); ++bits) {
        for (int left_endings = 0; left_endings <= 2; ++left_endings) {
            for (int right_endings = 0; right_endings <= 2; ++right_endings) {
                SCOPED_TRACE(testing::Message() << "bits " << bits << ", endings " << left_endings << "/"
                                                << right_endings);
                std::vector<ScoreMeasure> measures = {ScoreMeasure::create("1", attributes_at(1)),
                                                      ScoreMeasure::create("2", attributes_at(1))};
                for (int m = 0; m < 2; ++m) {
                    measures[m].repeat_forward_left = (bits >> (3 * m)) & 1;
                    if ((bits >> (3 * m + 1)) & 1) {
                        measures[m].repeat_backward = 2;
                    }
                    measures[m].repeat_forward_right = (bits >> (3 * m + 2)) & 1;
                }
                // Left endings go to the second measure and right endings to the first, so both
                // sets compete for the one boundary between them.
                for (int e = 0; e < left_endings; ++e) {
                    measures[1].endings.push_back({{static_cast<std::uint8_t>(e + 1)}, ending_left, ending_start});
                }
                for (int e = 0; e < right_endings; ++e) {
                    measures[0].endings.push_back({{static_cast<std::uint8_t>(e + 1)}, ending_right, ending_stop});
                }
                const std::string text = write_musicxml(one_part(measures), {}, false);
                for (const std::string& line : barline_lines(text)) {
                    EXPECT_LE(count_of(line, "<ending"), 1u) << line;
                    EXPECT_LE(count_of(line, "<repeat"), 1u) << line;
                    const auto style = line.find("<bar-style>");
                    const auto ending = line.find("<ending");
                    const auto repeat = line.find("<repeat");
                    // Order is checked only when both parts are present. A missing part gives
                    // npos, the largest value, which would make the comparison fail or pass by
                    // accident.
                    if (style != std::string::npos && ending != std::string::npos) {
                        EXPECT_LT(style, ending) << line;
                    }
                    if (ending != std::string::npos && repeat != std::string::npos) {
                        EXPECT_LT(ending, repeat) << line;
                    }
                }
                // Adds two booleans, so the count is 0, 1 or 2 and must match the document
                // exactly.
                const int backward = measures[0].repeat_backward.has_value() + measures[1].repeat_backward.has_value();
                EXPECT_EQ(static_cast<int>(count_of(text, "direction=\"backward\"")), backward);
                const bool first_forward = measures[0].repeat_forward_left || measures[0].repeat_forward_right;
                // Cuts the text before the second measure, which leaves the header and the first
                // measure with both of its barlines.
                const std::string first_measure = text.substr(0, text.find("<measure number=\"2\">"));
                // The first measure keeps its forward repeat unless it sits on the right together
                // with a backward repeat. In that case it moves to the second measure, and only
                // the check on the whole text applies.
                if (measures[0].repeat_forward_left || (measures[0].repeat_forward_right && !measures[0].repeat_backward)) {
                    EXPECT_GE(count_of(first_measure, "direction=\"forward\""), 1u);
                }
                if (first_forward) {
                    // A lower bound and not an exact count, since the second measure can add
                    // forward repeats of its own.
                    EXPECT_GE(count_of(text, "direction=\"forward\""), 1u);
                }
                // Endings meeting on the boundary: both sides' first, or the
                // first two of the only side, are written.
                const std::size_t endings_written = count_of(text, "<ending");
                // The boundary offers two barlines with room for one ending each, so at most two
                // are written. Two left and one right give 2, none and two give 2, one and none
                // give 1.
                const std::size_t expected_endings =
                    left_endings > 0 && right_endings > 0 ? 2 : std::min(2, left_endings + right_endings);
                EXPECT_EQ(endings_written, expected_endings);
            }
        }
    }
    // Three copies of one crowded measure put repeats in both directions and four endings on each
    // inner boundary. This result goes through xmllint, while the loop above checks its texts by
    // searching.
    ScoreMeasure sample = ScoreMeasure::create("1", attributes_at(1));
    sample.repeat_forward_left = true;
    sample.repeat_backward = 3;
    sample.repeat_forward_right = true;
    sample.endings = {{{1}, ending_left, ending_start}, {{2}, ending_left, ending_start},
                      {{1}, ending_right, ending_stop}, {{2}, ending_right, ending_discontinue}};
    EXPECT_TRUE(xmllint_accepts(write_musicxml(one_part({sample, sample, sample}), {}, false)));
}

// Places control characters, markup and quotes in each kind of free text: measure number, title,
// composer, part name, tempo direction and harmony. One field written without escaping would break
// the whole document.
TEST(MusicXml, DocumentsFromHostileTextsStayWellFormed) {
    ScoreModel score = one_part({ScoreMeasure::create("1\x01<", attributes_at(480))});
    // The two spaces in the expected title are correct: U+FFFF stood between them and is dropped,
    // while the spaces around it stay. The bell character disappears in the same way.
    score.title = std::string("bell\x07 & \xEF\xBF\xBF \"quotes\" 'apostrophes'");
    // The escape character is removed, and the closing tag must come out as text so that it does
    // not end the creator part early.
    score.composer = std::string("\x1b[0m</composer>");
    score.parts[0].name = "<Keyboard & \x0c co>";
    TempoDirection direction;
    direction.beat_unit = "quarter<";
    direction.per_minute = "1&2";
    score.parts[0].measures[0].directions = {direction};
    const std::vector<HarmonyMark> marks = {{"major\x02", "\"&'", 0, 0, 0, 2, 0, 7, 0}};
    const std::string text = write_musicxml(score, marks, false);
    EXPECT_TRUE(xmllint_accepts(text));
    EXPECT_NE(text.find("<work-title>bell &amp;  &quot;quotes&quot; &apos;apostrophes&apos;</work-title>"),
              std::string::npos);
    EXPECT_EQ(write_musicxml(score, marks, false), text);  // same score, same bytes
}

}  // namespace
}  // namespace score_core

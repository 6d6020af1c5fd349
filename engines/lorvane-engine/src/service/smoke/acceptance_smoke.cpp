/*
 * Runs a built-in study piece through the PDF, MIDI and MusicXML exports and a bundle save and
 * reopen, then reports the counts and sizes as JSON. The exports are made and checked in memory
 * before the first write, so a failure there leaves the output directory untouched. Each later
 * step returns at its first error and keeps the files already written. The report is written last,
 * so a run that fails earlier writes none.
 */
#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"

#include <string_view>
#include <system_error>

#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/infra/resources/resource_status.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "lorvane_engine/service/midi/export_midi.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "project_core/json_writer.hpp"
#include "text_core/utf8_text.hpp"
#include "../../domain/project/utf8_scan.hpp"

namespace lorvane_engine {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAcousticGrandProgram = 0;

// The span borrows the text's memory, so the string behind it must outlive the write that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The size is compared first because the view below reads prefix.size() bytes whatever the span
// holds: 5 bytes against the 8 of "%PDF-1.7" give false without a read past the end.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                             prefix.size()) == prefix;
}

// Sizes are those of the buffers in memory, in bytes; nothing is read back from disk to fill them.
struct ReportCounts {
    std::size_t chords = 0;
    std::size_t measures = 0;
    std::size_t midi_bytes = 0;
    std::size_t musicxml_bytes = 0;
    std::size_t notes = 0;
    std::size_t pdf_bytes = 0;
    ResourceStatus resources;
};

// Keys in byte order, the nested object's too.
std::string report_json(const ReportCounts& counts) {
    project_core::JsonWriter w;
    w.begin_object();
    w.key("bundleRoundtrip");
    // A constant, since acceptance_smoke returns before it builds a report when the reopened
    // bundle differs.
    w.write_bool(true);
    w.key("chords");
    w.write_unsigned(counts.chords);
    w.key("measures");
    w.write_unsigned(counts.measures);
    w.key("midiBytes");
    w.write_unsigned(counts.midi_bytes);
    w.key("musicxmlBytes");
    w.write_unsigned(counts.musicxml_bytes);
    w.key("notes");
    w.write_unsigned(counts.notes);
    w.key("pdfBytes");
    w.write_unsigned(counts.pdf_bytes);
    w.key("product");
    w.write_string("lorvane");
    w.key("resources");
    w.begin_object();
    w.key("basicPitch");
    w.write_bool(counts.resources.basic_pitch);
    w.key("btc170");
    w.write_bool(counts.resources.btc170);
    w.key("htdemucs6s");
    w.write_bool(counts.resources.htdemucs6s);
    w.key("onnxRuntime");
    w.write_bool(counts.resources.onnx_runtime);
    w.end_object();
    w.key("schema");
    w.write_string("lorvane.acceptance-smoke.v1");
    w.key("version");
    w.write_string("0.1.0");
    w.end_object();
    return w.take();
}

}  // namespace

bool project_equals(const Project& a, const Project& b) {
    // The project's own equality compares exactly these fields; optional
    // confidences are equal when both are absent or hold equal values.
    return a == b;
}

std::expected<std::string, std::string> acceptance_smoke(const fs::path& output_dir) {
    // A missing path and one that names anything but a directory read the same.
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // also ends in this message.
    if (!fs::is_directory(output_dir, error)) {
        return std::unexpected("Output directory does not exist: " + text_core::printable_text(output_dir.native()));
    }

    const Project project = build_study_project("First Light");

    auto pdf = export_pdf(project, true);
    if (!pdf) {
        return std::unexpected(pdf.error());
    }
    if (!starts_with(*pdf, "%PDF-1.7")) {
        return std::unexpected(std::string("Exported PDF did not start with %PDF-1.7."));
    }

    auto midi = export_midi(project, kAcousticGrandProgram);
    if (!midi) {
        return std::unexpected(midi.error());
    }

    auto exported = export_musicxml(project, kAcousticGrandProgram, true);
    if (!exported) {
        return std::unexpected(exported.error());
    }
    const std::string musicxml = std::move(*exported);
    // Only the success of the decoding counts here; the decoded text is dropped.
    if (!detail::decode_utf8(musicxml)) {
        return std::unexpected(std::string("Exported MusicXML is not valid UTF-8."));
    }
    // The second search text stops before the closing bracket, so a harmony element with further
    // attributes after placement matches too.
    if (musicxml.find("<staves>2</staves>") == std::string::npos ||
        musicxml.find("<harmony placement=\"above\"") == std::string::npos) {
        return std::unexpected(std::string("Exported MusicXML is missing grand-staff or visible chord markup."));
    }

    // From here on files reach the disk, and a later failure does not take them back.
    if (auto written = write_file_atomically(output_dir / "study.pdf", *pdf); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_file_atomically(output_dir / "study.mid", *midi); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_file_atomically(output_dir / "study.musicxml", as_bytes(musicxml)); !written) {
        return std::unexpected(written.error());
    }

    // The name goes in without an extension, and the path that save_bundle returns is the one
    // reopened below. The tracks are empty, so this roundtrip covers the project and the patch
    // only.
    auto saved = save_bundle(output_dir / "study", project, AudioTracks{}, PianoPatch::Acoustic);
    if (!saved) {
        return std::unexpected(saved.error());
    }
    auto reopened = open_bundle(*saved);
    if (!reopened) {
        return std::unexpected(reopened.error());
    }
    // The patch is passed to save_bundle beside the project, so project equality does not cover it
    // and it needs its own check.
    if (reopened->patch != PianoPatch::Acoustic || !project_equals(reopened->project, project)) {
        return std::unexpected(std::string("Saved .lvpack bundle did not roundtrip cleanly."));
    }

    ReportCounts counts;
    counts.chords = project.chords.size();
    counts.measures = project.measures().size();
    counts.midi_bytes = midi->size();
    counts.musicxml_bytes = musicxml.size();
    counts.notes = project.notes.size();
    counts.pdf_bytes = pdf->size();
    // The resource flags are only reported: a false one does not fail the run.
    counts.resources = resource_status();

    std::string report = report_json(counts);
    if (auto written = write_file_atomically(output_dir / "report.json", as_bytes(report)); !written) {
        return std::unexpected(written.error());
    }
    // The caller gets the same text that went into report.json.
    return report;
}

}  // namespace lorvane_engine

// Document: the project document that a bundle keeps as "project.json": the
// product tag, the schema version, the whole project with its clock, and
// the sound of its notes.
//
// write_document gives the pretty JSON text (keys in written order, every
// key present, null for an absent key or confidence) and does not fail.
// read_document accepts each record as an object (any key order, unknown
// keys skipped) or as an array of its values in written order, checks
// integer widths and builds the clock from its points; it does not check
// the project's limits (Project::validate) or the product and schema
// version (the bundle reader). Errors carry the reader's message and
// position. Pure functions on the caller's thread; they allocate the result.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "project_core/json_error.hpp"

namespace lorvane_engine {

// The product tag and the one schema version that documents are written with.
// Schema 1: the first stored form.
inline constexpr std::string_view document_product = "lorvane";
inline constexpr std::uint32_t document_schema_version = 1;

struct Document {
    std::string product;
    std::uint32_t schema_version = document_schema_version;
    Project project;
    PianoPatch patch = PianoPatch::Acoustic;

    friend bool operator==(const Document&, const Document&) = default;
};

std::string write_document(const Document& document);

// The bytes must hold exactly one JSON value, with only whitespace after it.
[[nodiscard]] std::expected<Document, project_core::JsonError> read_document(std::string_view bytes);

}  // namespace lorvane_engine

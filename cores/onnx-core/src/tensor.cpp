/*
 * Turns element types and value kinds into readable names and multiplies a shape into its element
 * count. The functions are independent of each other, hold no state and need no bound runtime.
 */
#include "onnx_core/tensor.hpp"

#include <fmt/format.h>

namespace onnx_core {

std::string element_type_name(ElementType type) {
    switch (type) {
    case ElementType::Undefined: return "undefined";
    case ElementType::Float: return "float";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::UInt16: return "uint16";
    case ElementType::Int16: return "int16";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::String: return "string";
    case ElementType::Bool: return "bool";
    case ElementType::Float16: return "float16";
    case ElementType::Double: return "double";
    case ElementType::UInt32: return "uint32";
    case ElementType::UInt64: return "uint64";
    case ElementType::Complex64: return "complex64";
    case ElementType::Complex128: return "complex128";
    case ElementType::BFloat16: return "bfloat16";
    }
    // Reached for a value outside the named ones: 99 gives "element type 99". The switch has no
    // default, so the fallback sits after it.
    return fmt::format("element type {}", static_cast<int>(type));
}

std::string value_kind_name(ValueKind kind) {
    switch (kind) {
    case ValueKind::Unknown: return "unknown";
    case ValueKind::Tensor: return "tensor";
    case ValueKind::Sequence: return "sequence";
    case ValueKind::Map: return "map";
    case ValueKind::Opaque: return "opaque";
    case ValueKind::SparseTensor: return "sparse tensor";
    case ValueKind::Optional: return "optional";
    }
    return fmt::format("value kind {}", static_cast<int>(kind));
}

// Multiplies from 1, so {2, 3, 4} goes 2, 6, 24, an empty shape (a scalar) gives 1 and a zero
// dimension gives 0.
std::optional<std::uint64_t> shape_element_count(std::span<const std::int64_t> shape) {
    std::uint64_t count = 1;
    for (const std::int64_t dim : shape) {
        // Tested before the cast, which would turn -1 into a huge unsigned number.
        if (dim < 0) {
            return std::nullopt;
        }
        // The builtin reports a product that does not fit in 64 bits: two dimensions of 2^32 would
        // wrap to 0 and pass for an empty tensor.
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dim), &count)) {
            return std::nullopt;
        }
    }
    return count;
}

}  // namespace onnx_core

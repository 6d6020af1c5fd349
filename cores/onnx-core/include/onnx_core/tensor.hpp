// Tensors going into and coming out of an inference run, and what a model
// says about its inputs and outputs.
//
// Element types and value kinds carry the runtime's own numbers. A shape is
// a list of dimensions; a symbolic dimension (set by the input, such as a
// batch size "N") reads -1. Inputs borrow the caller's buffer, which must
// stay alive and unchanged for the run; outputs own the runtime's buffer and
// free it when dropped. A Tensor is read-only and may be read from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pcm_core/precondition.hpp>

namespace onnx_core {

enum class ElementType : int {
    Undefined = 0,
    Float = 1,
    UInt8 = 2,
    Int8 = 3,
    UInt16 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    String = 8,
    Bool = 9,
    Float16 = 10,
    Double = 11,
    UInt32 = 12,
    UInt64 = 13,
    Complex64 = 14,
    Complex128 = 15,
    BFloat16 = 16,
};

// "float", "int64", ...; "element type {n}" for a number without a name here.
std::string element_type_name(ElementType type);

enum class ValueKind : int {
    Unknown = 0,
    Tensor = 1,
    Sequence = 2,
    Map = 3,
    Opaque = 4,
    SparseTensor = 5,
    Optional = 6,
};

// "tensor", "sequence", ...
std::string value_kind_name(ValueKind kind);

template <typename T>
constexpr ElementType element_type_of() = delete;
template <> constexpr ElementType element_type_of<float>() { return ElementType::Float; }
template <> constexpr ElementType element_type_of<double>() { return ElementType::Double; }
template <> constexpr ElementType element_type_of<std::int8_t>() { return ElementType::Int8; }
template <> constexpr ElementType element_type_of<std::uint8_t>() { return ElementType::UInt8; }
template <> constexpr ElementType element_type_of<std::int16_t>() { return ElementType::Int16; }
template <> constexpr ElementType element_type_of<std::uint16_t>() { return ElementType::UInt16; }
template <> constexpr ElementType element_type_of<std::int32_t>() { return ElementType::Int32; }
template <> constexpr ElementType element_type_of<std::uint32_t>() { return ElementType::UInt32; }
template <> constexpr ElementType element_type_of<std::int64_t>() { return ElementType::Int64; }
template <> constexpr ElementType element_type_of<std::uint64_t>() { return ElementType::UInt64; }
template <> constexpr ElementType element_type_of<bool>() { return ElementType::Bool; }

// Number of elements of a shape: nothing when a dimension is negative
// (symbolic) or the product does not fit in 64 bits.
std::optional<std::uint64_t> shape_element_count(std::span<const std::int64_t> shape);

// One input or output as the model declares it.
struct ValueInfo {
    std::string name;
    ValueKind kind = ValueKind::Unknown;
    // The rest is set for tensors only.
    ElementType element_type = ElementType::Undefined;
    std::vector<std::int64_t> shape;          // -1 for a symbolic dimension
    std::vector<std::string> symbolic_dims;  // its name, "" for a fixed one
};

// An input of a run: a name, an element type, a shape and the caller's
// bytes (element count x element size).
struct TensorInput {
    std::string name;
    ElementType element_type = ElementType::Undefined;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data;

    template <typename T>
    static TensorInput of(std::string name, std::span<const T> values, std::vector<std::int64_t> shape) {
        return {std::move(name), element_type_of<T>(), std::move(shape), std::as_bytes(values)};
    }
};

// An output of a run.
class Tensor {
public:
    Tensor(Tensor&&) noexcept = default;
    Tensor& operator=(Tensor&&) noexcept = default;

    ElementType element_type() const { return element_type_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::uint64_t element_count() const { return element_count_; }

    // The elements in row-major order. Reading them as another type than
    // the tensor's is a programming error.
    template <typename T>
    std::span<const T> values() const {
        pcm_core::require(element_type_of<T>() == element_type_, "tensor is read as its own element type");
        return {static_cast<const T*>(data_), static_cast<std::size_t>(element_count_)};
    }

private:
    friend struct SessionAccess;
    using Owner = std::unique_ptr<void, void (*)(void*)>;
    Tensor(Owner value, ElementType type, std::vector<std::int64_t> shape, std::uint64_t count, const void* data)
        : value_(std::move(value)), element_type_(type), shape_(std::move(shape)), element_count_(count), data_(data) {}

    Owner value_;
    ElementType element_type_;
    std::vector<std::int64_t> shape_;
    std::uint64_t element_count_;
    const void* data_;
};

}  // namespace onnx_core

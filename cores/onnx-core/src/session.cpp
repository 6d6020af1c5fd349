/*
 * Creates ONNX sessions from a file or from bytes, describes their inputs and outputs once, and
 * runs them. Both loaders end in finish_session, which takes over the native session and caches
 * the descriptions; packed model files are first turned into plain bytes. A run wraps the caller's
 * buffers as native values and passes each output on to a Tensor. A runtime must be bound before
 * loading, and failed native calls come back as ModelRuntimeError with their status released.
 */
#include <fmt/format.h>

#include "display_path.hpp"
#include "onnx_core/model_file.hpp"
#include "session_access.hpp"

namespace onnx_core {

namespace {

// Releases runtime objects of one kind when the scope ends.
template <typename T>
class Owned {
public:
    // Takes over the object, which may be null; the destructor then does nothing.
    Owned(T* object, void (*release)(T*)) : object_(object), release_(release) {}
    // A copy would release the same object a second time.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (object_ != nullptr) {
            release_(object_);
        }
    }
    T* get() const { return object_; }

private:
    T* object_;
    void (*release_)(T*);
};

// A null status is the C API's sign of success. Any other status is consumed by status_error, so
// callers must not release it again.
std::expected<void, ModelRuntimeError> check(OrtStatus* status) {
    if (status != nullptr) {
        return std::unexpected(status_error(status));
    }
    return {};
}

// Shape, element type and symbolic dimension names of a tensor's type.
std::expected<void, ModelRuntimeError> read_tensor_info(const ort::Api& api, const OrtTensorTypeAndShapeInfo* info,
                                                        ValueInfo& out) {
    int element_type = 0;
    std::size_t rank = 0;
    if (auto ok = check(api.GetTensorElementType(info, &element_type)); !ok) return ok;
    if (auto ok = check(api.GetDimensionsCount(info, &rank)); !ok) return ok;
    out.element_type = static_cast<ElementType>(element_type);
    // The vector needs its full length before the runtime writes the dimensions into it. A scalar
    // has rank 0 and ends with an empty shape.
    out.shape.assign(rank, 0);
    if (auto ok = check(api.GetDimensions(info, out.shape.data(), rank)); !ok) return ok;
    std::vector<const char*> names(rank, nullptr);
    if (auto ok = check(api.GetSymbolicDimensions(info, names.data(), rank)); !ok) return ok;
    out.symbolic_dims.clear();
    // The name pointers are borrowed, so the text is copied. Each dimension gets an entry, empty
    // if it has no name, which keeps the index in step with the shape: a named batch dimension
    // followed by a fixed 3 gives "batch" and "".
    for (const char* name : names) {
        out.symbolic_dims.emplace_back(name ? name : "");
    }
    return {};
}

enum class Side { Input, Output };

// Gives one entry per input or output in the runtime's own index order; the side only selects
// which of the paired API calls is made. The first failing call ends the whole description.
std::expected<std::vector<ValueInfo>, ModelRuntimeError> describe(const LoadedRuntime& runtime, const OrtSession* session,
                                                                   Side side) {
    const ort::Api& api = runtime.api;
    const bool input = side == Side::Input;
    std::size_t count = 0;
    if (auto ok = check(input ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count));
        !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<ValueInfo> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto ok = check(input ? api.SessionGetInputName(session, i, runtime.allocator, &name)
                                  : api.SessionGetOutputName(session, i, runtime.allocator, &name));
            !ok) {
            return std::unexpected(ok.error());
        }
        values[i].name = name ? name : "";
        // The runtime allocated the name with this allocator, so it must go back to the same one,
        // and only after the copy above.
        if (OrtStatus* status = api.AllocatorFree(runtime.allocator, name)) {
            return std::unexpected(status_error(status));
        }
        OrtTypeInfo* type_info = nullptr;
        if (auto ok = check(input ? api.SessionGetInputTypeInfo(session, i, &type_info)
                                  : api.SessionGetOutputTypeInfo(session, i, &type_info));
            !ok) {
            return std::unexpected(ok.error());
        }
        // Scoped to one pass of the loop, so the type is released on `continue` and on the error
        // returns as well.
        const Owned<OrtTypeInfo> type_owner(type_info, api.ReleaseTypeInfo);
        int kind = 0;
        if (auto ok = check(api.GetOnnxTypeFromTypeInfo(type_info, &kind)); !ok) {
            return std::unexpected(ok.error());
        }
        values[i].kind = static_cast<ValueKind>(kind);
        // Other kinds keep just their name and kind; the tensor fields stay as ValueInfo sets them
        // by default.
        if (values[i].kind != ValueKind::Tensor) {
            continue;
        }
        const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;  // borrowed from type_info
        if (auto ok = check(api.CastTypeInfoToTensorInfo(type_info, &tensor_info)); !ok) {
            return std::unexpected(ok.error());
        }
        if (tensor_info != nullptr) {
            if (auto ok = read_tensor_info(api, tensor_info, values[i]); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    return values;
}

}  // namespace

// Owns the native session and memory info. The runtime is held by reference, which stays valid
// because the loaded runtime is never destroyed.
struct Session::Impl {
    const LoadedRuntime& runtime;
    OrtSession* session;
    OrtMemoryInfo* memory;
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
    // The names from `outputs` in the same order, kept separately so that a run without chosen
    // outputs can pass them on as they are.
    std::vector<std::string> output_names;

    // Ownership of both pointers passes here, so nobody else may release them afterwards.
    Impl(const LoadedRuntime& rt, OrtSession* s, OrtMemoryInfo* m) : runtime(rt), session(s), memory(m) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        runtime.api.ReleaseMemoryInfo(memory);
        runtime.api.ReleaseSession(session);
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source without an Impl; after that it may only be assigned to or destroyed, as
// the other methods dereference the pointer. These members are defaulted here because destroying
// the Impl needs its full definition.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// The references point into the Impl on the heap, so they survive moving the Session and end when
// the Impl is destroyed.
const std::vector<ValueInfo>& Session::inputs() const { return impl_->inputs; }
const std::vector<ValueInfo>& Session::outputs() const { return impl_->outputs; }

// Asks for every output, in the order that outputs() lists them.
std::expected<std::vector<Tensor>, ModelRuntimeError> Session::run(std::span<const TensorInput> inputs,
                                                                   const RunOptions* run_options) const {
    return run(inputs, impl_->output_names, run_options);
}

// The returned tensors follow the order of `output_names`. A failure at any output gives up the
// whole result, including tensors already made.
std::expected<std::vector<Tensor>, ModelRuntimeError> Session::run(std::span<const TensorInput> inputs,
                                                                   std::span<const std::string> output_names,
                                                                   const RunOptions* run_options) const {
    const ort::Api& api = impl_->runtime.api;
    // Every runtime value made here is released on every path: the inputs
    // after the run, the outputs once wrapped (or on failure).
    struct Values {
        const ort::Api& api;
        std::vector<OrtValue*> items;
        ~Values() {
            for (OrtValue* value : items) {
                api.ReleaseValue(value);
            }
        }
    };
    Values input_values{api, {}};
    std::vector<const char*> input_names;
    // Reserving first means the push_back after each creation cannot fail on allocation and lose a
    // value that has no owner yet.
    input_values.items.reserve(inputs.size());
    input_names.reserve(inputs.size());
    for (const TensorInput& input : inputs) {
        OrtValue* value = nullptr;
        // The runtime does not write to input buffers; its signature is not const.
        void* data = const_cast<std::byte*>(input.data.data());
        // The native value refers to the caller's buffer instead of copying it, so the input data
        // must stay alive and unchanged until the run is over. The data length is in bytes, while
        // the shape counts elements.
        if (auto ok = check(api.CreateTensorWithDataAsOrtValue(impl_->memory, data, input.data.size(),
                                                               input.shape.data(), input.shape.size(),
                                                               static_cast<int>(input.element_type), &value));
            !ok) {
            return std::unexpected(ok.error());
        }
        input_values.items.push_back(value);
        // Only the pointer is kept, so the names in `inputs` must outlive the run too; the same
        // goes for the output names below.
        input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> names;
    names.reserve(output_names.size());
    for (const std::string& name : output_names) {
        names.push_back(name.c_str());
    }
    // Null entries tell the runtime to allocate the outputs itself. They stay in the guard, so
    // whatever was filled in is released if a later step fails.
    Values output_values{api, std::vector<OrtValue*>(output_names.size(), nullptr)};
    // Without run options the runtime gets null and uses its defaults; such a run cannot be
    // stopped through terminate_run.
    const OrtRunOptions* native_run_options = run_options ? SessionAccess::native(*run_options) : nullptr;
    if (auto ok = check(api.Run(impl_->session, native_run_options, input_names.data(), input_values.items.data(),
                                input_values.items.size(), names.data(), names.size(), output_values.items.data()));
        !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<Tensor> tensors;
    tensors.reserve(output_values.items.size());
    for (std::size_t i = 0; i < output_values.items.size(); ++i) {
        OrtValue* value = output_values.items[i];
        int is_tensor = 0;
        if (auto ok = check(api.IsTensor(value, &is_tensor)); !ok) {
            return std::unexpected(ok.error());
        }
        if (is_tensor == 0) {
            return std::unexpected(unavailable(fmt::format("model output {} is not a tensor", output_names[i])));
        }
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (auto ok = check(api.GetTensorTypeAndShape(value, &info)); !ok) {
            return std::unexpected(ok.error());
        }
        // Frees the shape info at the end of each pass, which is why its contents are first copied
        // into `described`.
        const Owned<OrtTensorTypeAndShapeInfo> info_owner(info, api.ReleaseTensorTypeAndShapeInfo);
        ValueInfo described;
        if (auto ok = read_tensor_info(api, info, described); !ok) {
            return std::unexpected(ok.error());
        }
        const auto count = shape_element_count(described.shape);
        if (!count) {
            return std::unexpected(unavailable(fmt::format("model output {} has no countable shape", output_names[i])));
        }
        // The data pointer refers to memory owned by the value, so the two are handed to the
        // tensor together.
        void* data = nullptr;
        if (auto ok = check(api.GetTensorMutableData(value, &data)); !ok) {
            return std::unexpected(ok.error());
        }
        // Clearing the slot keeps the guard's destructor from releasing a value that the tensor
        // now holds.
        output_values.items[i] = nullptr;  // owned by the tensor from here on
        tensors.push_back(
            SessionAccess::make_tensor(value, described.element_type, std::move(described.shape), *count, data));
    }
    return tensors;
}

// Takes over `created` in every case, so a caller must not release it even when an error comes
// back.
std::expected<Session, ModelRuntimeError> SessionAccess::finish_session(const LoadedRuntime& runtime,
                                                                      OrtSession* created) {
    const ort::Api& api = runtime.api;
    OrtMemoryInfo* memory = nullptr;
    if (OrtStatus* status = api.CreateCpuMemoryInfo(ort::allocator_type_device, ort::mem_type_default, &memory)) {
        // No Impl exists yet to own the session, so it has to be released by hand on this path.
        api.ReleaseSession(created);
        return std::unexpected(status_error(status));
    }
    // From here on the Impl releases both objects, which lets the error returns below simply
    // leave.
    auto impl = std::make_unique<Session::Impl>(runtime, created, memory);
    auto inputs = describe(runtime, created, Side::Input);
    if (!inputs) {
        return std::unexpected(inputs.error());
    }
    auto outputs = describe(runtime, created, Side::Output);
    if (!outputs) {
        return std::unexpected(outputs.error());
    }
    impl->inputs = std::move(*inputs);
    impl->outputs = std::move(*outputs);
    // Built from the final list, so position i names the same output in both vectors.
    for (const ValueInfo& output : impl->outputs) {
        impl->output_names.push_back(output.name);
    }
    return Session(std::move(impl));
}

// `options` is taken by value and stays alive until the session has been made. The bytes must
// already be a plain model, as no unpacking happens here.
std::expected<Session, ModelRuntimeError> load_onnx_session_from_bytes(SessionOptions options,
                                                                       std::span<const std::byte> model) {
    const LoadedRuntime& runtime = bound_runtime();
    OrtSession* created = nullptr;
    if (OrtStatus* status = runtime.api.CreateSessionFromArray(runtime.env, model.data(), model.size(),
                                                               SessionAccess::native(options), &created)) {
        return std::unexpected(status_error(status));
    }
    return SessionAccess::finish_session(runtime, created);
}

std::expected<Session, ModelRuntimeError> load_onnx_session(SessionOptions options, const std::filesystem::path& path) {
    // Fetched before the path is examined, so an unbound runtime is caught first, even if the
    // model is missing.
    const LoadedRuntime& runtime = bound_runtime();
    const auto resolved = resolve_model_path(path);
    if (!resolved) {
        return std::unexpected(unavailable(fmt::format("ONNX model file was not found: {}", display_path(path))));
    }
    // The runtime cannot read the packed form, so such a file is read into memory and loaded from
    // there; other files are opened by the runtime itself.
    if (is_packed_model_file(*resolved)) {
        auto bytes = read_model_bytes(*resolved);
        if (!bytes) {
            return std::unexpected(unavailable(std::move(bytes.error())));
        }
        return load_onnx_session_from_bytes(std::move(options), *bytes);
    }
    OrtSession* created = nullptr;
    // The path's own bytes: the runtime opens it as a narrow string.
    if (OrtStatus* status =
            runtime.api.CreateSession(runtime.env, resolved->c_str(), SessionAccess::native(options), &created)) {
        return std::unexpected(status_error(status));
    }
    return SessionAccess::finish_session(runtime, created);
}

}  // namespace onnx_core

// Our own declarations of the part of the ONNX Runtime C API that this
// library calls. The runtime is a shared library loaded at run time; its
// entry point OrtGetApiBase() gives GetApi(version), which returns a table of
// function pointers. Every function below is one entry (slot) of that table,
// at the 0-based index given next to it. Tables only grow at their end from
// one API version to the next, so the slots of version 22, which this program
// requests, sit at the same index in every later release (checked against
// release 1.26.0, API 26, 419 slots).
//
// Object types are opaque (incomplete structs); enumerations pass as int.
// Functions return OrtStatus*, null on success, unless noted. A status must
// be released with ReleaseStatus after its message has been copied.
#pragma once

#include <cstddef>
#include <cstdint>

struct OrtAllocator;
struct OrtEnv;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtSession;
struct OrtSessionOptions;
struct OrtStatus;
struct OrtTensorTypeAndShapeInfo;
struct OrtTypeInfo;
struct OrtValue;

namespace onnx_core::ort {

// The C API version this program is written against, and the lowest library
// minor version (1.x) that provides it.
inline constexpr std::uint32_t api_version = 22;
inline constexpr unsigned minimum_minor_version = 22;

// OrtApiBase: two function pointers, a layout that never changes.
struct ApiBase {
    const void* (*get_api)(std::uint32_t version);  // null for an unsupported version
    const char* (*get_version_string)();             // static text such as "1.26.0"
};
using GetApiBaseFn = const ApiBase* (*)();

// Exported outside the table: appends the CPU execution provider.
using AppendCpuProviderFn = OrtStatus* (*)(OrtSessionOptions*, int use_arena);

// Values of the runtime's enumerations that this program passes.
inline constexpr int logging_level_warning = 2;
inline constexpr int allocator_type_device = 0;
inline constexpr int mem_type_default = 0;
inline constexpr int graph_optimization_disable_all = 0;

// Slot indices in the function table.
namespace slot {
inline constexpr std::size_t get_error_message = 2;
inline constexpr std::size_t create_env = 3;
inline constexpr std::size_t create_session = 7;
inline constexpr std::size_t create_session_from_array = 8;
inline constexpr std::size_t run = 9;
inline constexpr std::size_t create_session_options = 10;
inline constexpr std::size_t disable_mem_pattern = 17;
inline constexpr std::size_t disable_cpu_mem_arena = 19;
inline constexpr std::size_t set_session_graph_optimization_level = 23;
inline constexpr std::size_t set_intra_op_num_threads = 24;
inline constexpr std::size_t set_inter_op_num_threads = 25;
inline constexpr std::size_t session_get_input_count = 30;
inline constexpr std::size_t session_get_output_count = 31;
inline constexpr std::size_t session_get_input_type_info = 33;
inline constexpr std::size_t session_get_output_type_info = 34;
inline constexpr std::size_t session_get_input_name = 36;
inline constexpr std::size_t session_get_output_name = 37;
inline constexpr std::size_t create_run_options = 39;
inline constexpr std::size_t run_options_set_terminate = 46;
inline constexpr std::size_t create_tensor_with_data_as_ort_value = 49;
inline constexpr std::size_t is_tensor = 50;
inline constexpr std::size_t get_tensor_mutable_data = 51;
inline constexpr std::size_t cast_type_info_to_tensor_info = 55;
inline constexpr std::size_t get_onnx_type_from_type_info = 56;
inline constexpr std::size_t get_tensor_element_type = 60;
inline constexpr std::size_t get_dimensions_count = 61;
inline constexpr std::size_t get_dimensions = 62;
inline constexpr std::size_t get_symbolic_dimensions = 63;
inline constexpr std::size_t get_tensor_type_and_shape = 65;
inline constexpr std::size_t create_cpu_memory_info = 69;
inline constexpr std::size_t allocator_free = 76;
inline constexpr std::size_t get_allocator_with_default_options = 78;
inline constexpr std::size_t release_status = 93;
inline constexpr std::size_t release_memory_info = 94;
inline constexpr std::size_t release_session = 95;
inline constexpr std::size_t release_value = 96;
inline constexpr std::size_t release_run_options = 97;
inline constexpr std::size_t release_type_info = 98;
inline constexpr std::size_t release_tensor_type_and_shape_info = 99;
inline constexpr std::size_t release_session_options = 100;
// One past the highest slot used: the table must have at least this many.
inline constexpr std::size_t used_count = 101;
}  // namespace slot

// The functions this program calls, typed, filled from the table once the
// library is loaded.
struct Api {
    const char* (*GetErrorMessage)(const OrtStatus*);  // borrowed from the status
    OrtStatus* (*CreateEnv)(int log_level, const char* log_id, OrtEnv** out);
    OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* bytes, std::size_t length,
                                         const OrtSessionOptions*, OrtSession** out);
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                      std::size_t output_count, OrtValue** outputs);
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
    OrtStatus* (*DisableMemPattern)(OrtSessionOptions*);
    OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions*);
    // 0 turns every graph optimisation off.
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int count);
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int count);
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
    // The name is allocated with the given allocator; free it with AllocatorFree.
    OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);
    OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions*);
    // Does not copy: the data must outlive the value and every run using it.
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                                 const std::int64_t* shape, std::size_t rank, int element_type,
                                                 OrtValue** out);
    OrtStatus* (*IsTensor)(const OrtValue*, int* out);
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
    // Borrowed from the type info; null when the value is not a tensor.
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
    OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out);
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    // A symbolic dimension reads -1.
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t count);
    // Borrowed texts; "" for a fixed dimension.
    OrtStatus* (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo*, const char** names, std::size_t count);
    // Owned: release with ReleaseTensorTypeAndShapeInfo.
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
    OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void* pointer);
    // The process-wide CPU allocator; owned by the runtime, never released.
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void (*ReleaseStatus)(OrtStatus*);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
    void (*ReleaseSession)(OrtSession*);
    void (*ReleaseValue)(OrtValue*);
    void (*ReleaseRunOptions)(OrtRunOptions*);
    void (*ReleaseTypeInfo)(OrtTypeInfo*);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

// Fills the typed functions from a raw table of at least slot::used_count
// entries.
Api api_from_table(const void* table);

}  // namespace onnx_core::ort

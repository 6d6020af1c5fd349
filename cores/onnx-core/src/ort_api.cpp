/*
 * Turns the untyped function table of the ONNX Runtime C API into the typed Api struct.
 * api_from_table reads one table entry per member, at the index that slot gives for it, and fill
 * casts the entry to that member's type. Nothing here calls the runtime; the pointers are only
 * copied.
 */
#include "ort_api.hpp"

namespace onnx_core::ort {

namespace {

using AnyFn = void (*)();

// Fn is deduced from the member, so the cast takes whatever type the header declares. The compiler
// cannot check it against the entry: a wrong index or signature still compiles, and calling
// through it is undefined behaviour.
template <typename Fn>
void fill(Fn& target, const AnyFn* table, std::size_t index) {
    target = reinterpret_cast<Fn>(table[index]);
}

}  // namespace

// table_pointer must be non-null and have at least slot::used_count entries, as no index is
// checked here; the highest one read is release_session_options at 100, hence 101. The result
// holds copies of the pointers, which are valid only while the library stays loaded.
Api api_from_table(const void* table_pointer) {
    const auto* table = static_cast<const AnyFn*>(table_pointer);
    // Value-initialised, so a member added without a fill line below stays null instead of holding
    // a stray value.
    Api api{};
    fill(api.GetErrorMessage, table, slot::get_error_message);
    fill(api.CreateEnv, table, slot::create_env);
    // Unused entries are passed over: create_env is 3 and create_session is 7, so 4 to 6 are not
    // read.
    fill(api.CreateSession, table, slot::create_session);
    fill(api.CreateSessionFromArray, table, slot::create_session_from_array);
    fill(api.Run, table, slot::run);
    fill(api.CreateSessionOptions, table, slot::create_session_options);
    fill(api.DisableMemPattern, table, slot::disable_mem_pattern);
    fill(api.DisableCpuMemArena, table, slot::disable_cpu_mem_arena);
    fill(api.SetSessionGraphOptimizationLevel, table, slot::set_session_graph_optimization_level);
    fill(api.SetIntraOpNumThreads, table, slot::set_intra_op_num_threads);
    fill(api.SetInterOpNumThreads, table, slot::set_inter_op_num_threads);
    fill(api.SessionGetInputCount, table, slot::session_get_input_count);
    fill(api.SessionGetOutputCount, table, slot::session_get_output_count);
    fill(api.SessionGetInputTypeInfo, table, slot::session_get_input_type_info);
    fill(api.SessionGetOutputTypeInfo, table, slot::session_get_output_type_info);
    fill(api.SessionGetInputName, table, slot::session_get_input_name);
    fill(api.SessionGetOutputName, table, slot::session_get_output_name);
    fill(api.CreateRunOptions, table, slot::create_run_options);
    fill(api.RunOptionsSetTerminate, table, slot::run_options_set_terminate);
    fill(api.CreateTensorWithDataAsOrtValue, table, slot::create_tensor_with_data_as_ort_value);
    fill(api.IsTensor, table, slot::is_tensor);
    fill(api.GetTensorMutableData, table, slot::get_tensor_mutable_data);
    fill(api.CastTypeInfoToTensorInfo, table, slot::cast_type_info_to_tensor_info);
    fill(api.GetOnnxTypeFromTypeInfo, table, slot::get_onnx_type_from_type_info);
    fill(api.GetTensorElementType, table, slot::get_tensor_element_type);
    fill(api.GetDimensionsCount, table, slot::get_dimensions_count);
    fill(api.GetDimensions, table, slot::get_dimensions);
    fill(api.GetSymbolicDimensions, table, slot::get_symbolic_dimensions);
    fill(api.GetTensorTypeAndShape, table, slot::get_tensor_type_and_shape);
    fill(api.CreateCpuMemoryInfo, table, slot::create_cpu_memory_info);
    fill(api.AllocatorFree, table, slot::allocator_free);
    fill(api.GetAllocatorWithDefaultOptions, table, slot::get_allocator_with_default_options);
    fill(api.ReleaseStatus, table, slot::release_status);
    fill(api.ReleaseMemoryInfo, table, slot::release_memory_info);
    fill(api.ReleaseSession, table, slot::release_session);
    fill(api.ReleaseValue, table, slot::release_value);
    fill(api.ReleaseRunOptions, table, slot::release_run_options);
    fill(api.ReleaseTypeInfo, table, slot::release_type_info);
    fill(api.ReleaseTensorTypeAndShapeInfo, table, slot::release_tensor_type_and_shape_info);
    fill(api.ReleaseSessionOptions, table, slot::release_session_options);
    return api;
}

}  // namespace onnx_core::ort

// Our own declarations of the part of ONNX Runtime's C API this system calls.
//
// The runtime ships as a bare shared library; its only entry point is OrtGetApiBase, which
// hands out a table of function pointers. The table is append-only across runtime releases,
// so a function's slot number is stable ABI. `OrtApi` below mirrors the table up to the last
// slot we call; slots we do not call are `void*` padding, and every slot we do call is pinned
// to its number by a static_assert, so a miscounted padding run cannot compile.
//
// Every function we call is in the table's first revision, so we request kApiVersion = 1:
// any runtime that serves the C API at all serves it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavren::ort {

// Opaque runtime objects, only ever seen through pointers.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

// The runtime's enums are C enums (int-sized); the fixed underlying type keeps ours so.
enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum OrtErrorCode : int {
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11,
  ORT_MODEL_LOAD_CANCELED = 12,
  ORT_MODEL_REQUIRES_COMPILATION = 13,
  ORT_NOT_FOUND = 14,
};

// The runtime knows further (packed and 8-bit float) element types past 16; none reach us.
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
};

enum ONNXType : int {
  ONNX_TYPE_UNKNOWN = 0,
  ONNX_TYPE_TENSOR = 1,
  ONNX_TYPE_SEQUENCE = 2,
  ONNX_TYPE_MAP = 3,
  ONNX_TYPE_OPAQUE = 4,
  ONNX_TYPE_SPARSETENSOR = 5,
  ONNX_TYPE_OPTIONAL = 6,
};

enum OrtAllocatorType : int {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

enum OrtMemType : int {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeCPU = OrtMemTypeCPUOutput,
  OrtMemTypeDefault = 0,
};

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

enum ExecutionMode : int {
  ORT_SEQUENTIAL = 0,
  ORT_PARALLEL = 1,
};

// A null status is success; a non-null one is owned by the caller (ReleaseStatus).
using OrtStatusPtr = OrtStatus*;

using OrtLoggingFunction = void (*)(void* param, OrtLoggingLevel severity, const char* category,
                                    const char* logid, const char* code_location,
                                    const char* message);

inline constexpr std::uint32_t kApiVersion = 1;

// The table, up to ReleaseSessionOptions (slot 100). Field names are the runtime's names.
struct OrtApi {
  void* unused_0_[1];
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status) noexcept;
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  OrtStatusPtr (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid,
                            OrtEnv** out) noexcept;
  OrtStatusPtr (*CreateEnvWithCustomLogger)(OrtLoggingFunction logging_function,
                                            void* logger_param, OrtLoggingLevel log_severity_level,
                                            const char* logid, OrtEnv** out) noexcept;
  void* unused_5_[1];
  OrtStatusPtr (*DisableTelemetryEvents)(const OrtEnv* env) noexcept;
  void* unused_7_[1];
  OrtStatusPtr (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data,
                                         std::size_t model_data_length,
                                         const OrtSessionOptions* options,
                                         OrtSession** out) noexcept;
  OrtStatusPtr (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                      const char* const* input_names, const OrtValue* const* inputs,
                      std::size_t input_len, const char* const* output_names,
                      std::size_t output_names_len, OrtValue** outputs) noexcept;
  OrtStatusPtr (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;
  void* unused_11_[2];
  OrtStatusPtr (*SetSessionExecutionMode)(OrtSessionOptions* options,
                                          ExecutionMode execution_mode) noexcept;
  void* unused_14_[8];
  OrtStatusPtr (*SetSessionLogSeverityLevel)(OrtSessionOptions* options,
                                             int session_log_severity_level) noexcept;
  OrtStatusPtr (*SetSessionGraphOptimizationLevel)(
      OrtSessionOptions* options, GraphOptimizationLevel graph_optimization_level) noexcept;
  OrtStatusPtr (*SetIntraOpNumThreads)(OrtSessionOptions* options,
                                       int intra_op_num_threads) noexcept;
  OrtStatusPtr (*SetInterOpNumThreads)(OrtSessionOptions* options,
                                       int inter_op_num_threads) noexcept;
  void* unused_26_[4];
  OrtStatusPtr (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatusPtr (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;
  void* unused_32_[1];
  OrtStatusPtr (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                          OrtTypeInfo** type_info) noexcept;
  OrtStatusPtr (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index,
                                           OrtTypeInfo** type_info) noexcept;
  void* unused_35_[1];
  OrtStatusPtr (*SessionGetInputName)(const OrtSession* session, std::size_t index,
                                      OrtAllocator* allocator, char** value) noexcept;
  OrtStatusPtr (*SessionGetOutputName)(const OrtSession* session, std::size_t index,
                                       OrtAllocator* allocator, char** value) noexcept;
  void* unused_38_[11];
  OrtStatusPtr (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data,
                                                 std::size_t p_data_len,
                                                 const std::int64_t* shape,
                                                 std::size_t shape_len,
                                                 ONNXTensorElementDataType type,
                                                 OrtValue** out) noexcept;
  OrtStatusPtr (*IsTensor)(const OrtValue* value, int* out) noexcept;
  OrtStatusPtr (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  void* unused_52_[3];
  // `out` borrows from the type info and is null when the type is not a tensor.
  OrtStatusPtr (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                           const OrtTensorTypeAndShapeInfo** out) noexcept;
  void* unused_56_[4];
  OrtStatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                       ONNXTensorElementDataType* out) noexcept;
  OrtStatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info,
                                     std::size_t* out) noexcept;
  OrtStatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                                std::size_t dim_values_length) noexcept;
  void* unused_63_[1];
  OrtStatusPtr (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info,
                                             std::size_t* out) noexcept;
  OrtStatusPtr (*GetTensorTypeAndShape)(const OrtValue* value,
                                        OrtTensorTypeAndShapeInfo** out) noexcept;
  void* unused_66_[3];
  OrtStatusPtr (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type,
                                      OrtMemoryInfo** out) noexcept;
  void* unused_70_[6];
  OrtStatusPtr (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;
  void* unused_77_[1];
  // The default allocator is the runtime's own and is never released.
  OrtStatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  void* unused_79_[13];
  void (*ReleaseEnv)(OrtEnv* input) noexcept;
  void (*ReleaseStatus)(OrtStatus* input) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input) noexcept;
  void (*ReleaseSession)(OrtSession* input) noexcept;
  void (*ReleaseValue)(OrtValue* input) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* input) noexcept;
  void (*ReleaseTypeInfo)(OrtTypeInfo* input) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* input) noexcept;
};

// The slot of every function we call, by the runtime's numbering. This list is the one
// place the numbers live; the struct above must agree with it field for field.
#define TAVREN_ORT_SLOT(name, slot)                               \
  static_assert(offsetof(OrtApi, name) == (slot) * sizeof(void*), \
                "OrtApi::" #name " is not at slot " #slot)
TAVREN_ORT_SLOT(GetErrorCode, 1);
TAVREN_ORT_SLOT(GetErrorMessage, 2);
TAVREN_ORT_SLOT(CreateEnv, 3);
TAVREN_ORT_SLOT(CreateEnvWithCustomLogger, 4);
TAVREN_ORT_SLOT(DisableTelemetryEvents, 6);
TAVREN_ORT_SLOT(CreateSessionFromArray, 8);
TAVREN_ORT_SLOT(Run, 9);
TAVREN_ORT_SLOT(CreateSessionOptions, 10);
TAVREN_ORT_SLOT(SetSessionExecutionMode, 13);
TAVREN_ORT_SLOT(SetSessionLogSeverityLevel, 22);
TAVREN_ORT_SLOT(SetSessionGraphOptimizationLevel, 23);
TAVREN_ORT_SLOT(SetIntraOpNumThreads, 24);
TAVREN_ORT_SLOT(SetInterOpNumThreads, 25);
TAVREN_ORT_SLOT(SessionGetInputCount, 30);
TAVREN_ORT_SLOT(SessionGetOutputCount, 31);
TAVREN_ORT_SLOT(SessionGetInputTypeInfo, 33);
TAVREN_ORT_SLOT(SessionGetOutputTypeInfo, 34);
TAVREN_ORT_SLOT(SessionGetInputName, 36);
TAVREN_ORT_SLOT(SessionGetOutputName, 37);
TAVREN_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
TAVREN_ORT_SLOT(IsTensor, 50);
TAVREN_ORT_SLOT(GetTensorMutableData, 51);
TAVREN_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
TAVREN_ORT_SLOT(GetTensorElementType, 60);
TAVREN_ORT_SLOT(GetDimensionsCount, 61);
TAVREN_ORT_SLOT(GetDimensions, 62);
TAVREN_ORT_SLOT(GetTensorShapeElementCount, 64);
TAVREN_ORT_SLOT(GetTensorTypeAndShape, 65);
TAVREN_ORT_SLOT(CreateCpuMemoryInfo, 69);
TAVREN_ORT_SLOT(AllocatorFree, 76);
TAVREN_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
TAVREN_ORT_SLOT(ReleaseEnv, 92);
TAVREN_ORT_SLOT(ReleaseStatus, 93);
TAVREN_ORT_SLOT(ReleaseMemoryInfo, 94);
TAVREN_ORT_SLOT(ReleaseSession, 95);
TAVREN_ORT_SLOT(ReleaseValue, 96);
TAVREN_ORT_SLOT(ReleaseRunOptions, 97);
TAVREN_ORT_SLOT(ReleaseTypeInfo, 98);
TAVREN_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
TAVREN_ORT_SLOT(ReleaseSessionOptions, 100);
#undef TAVREN_ORT_SLOT
static_assert(sizeof(OrtApi) == 101 * sizeof(void*), "OrtApi must end at slot 100");

struct OrtApiBase {
  // Null when the runtime does not serve `version`.
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

extern "C" const OrtApiBase* OrtGetApiBase() noexcept;

}  // namespace tavren::ort

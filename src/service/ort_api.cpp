#include "service/ort_api.hpp"

#include <cstdlib>
#include <string_view>

namespace tavren::ort {
namespace {

constexpr std::string_view kPrefix = "ONNX Runtime: ";

Error runtime_error(std::string_view detail) {
  std::string text(kPrefix);
  text += detail;
  return Error(std::move(text));
}

// The runtime calls this from its own threads too; it must stay a no-op.
void drop_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) noexcept {}

Result<OrtAllocator*> default_allocator() {
  OrtAllocator* allocator = nullptr;
  TAVREN_TRY(check(api().GetAllocatorWithDefaultOptions(&allocator)));
  return allocator;
}

// Copies a name the runtime allocated with `allocator` and gives the buffer back.
Result<std::string> take_name(OrtStatus* status, OrtAllocator* allocator, char* name) {
  TAVREN_TRY(check(status));
  std::string copy(name);
  TAVREN_TRY(check(api().AllocatorFree(allocator, name)));
  return copy;
}

Result<TensorShape> describe(const OrtTensorTypeAndShapeInfo* info) {
  TensorShape shape;
  TAVREN_TRY(check(api().GetTensorElementType(info, &shape.element_type)));
  std::size_t rank = 0;
  TAVREN_TRY(check(api().GetDimensionsCount(info, &rank)));
  shape.dims.resize(rank);
  TAVREN_TRY(check(api().GetDimensions(info, shape.dims.data(), rank)));
  return shape;
}

Result<void> require_tensor(const Value& value) {
  int is_tensor = 0;
  TAVREN_TRY(check(api().IsTensor(value.get(), &is_tensor)));
  if (is_tensor == 0) return runtime_error("the value is not a tensor");
  return {};
}

Result<Value> tensor_over(const MemoryInfo& memory, void* data, std::size_t bytes,
                          std::span<const std::int64_t> shape, ONNXTensorElementDataType type) {
  OrtValue* value = nullptr;
  TAVREN_TRY(check(api().CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape.data(),
                                                        shape.size(), type, &value)));
  return Value(value);
}

template <class T>
Result<std::span<T>> elements(Value& value, ONNXTensorElementDataType type) {
  TAVREN_TRY(require_tensor(value));
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  TAVREN_TRY(check(api().GetTensorTypeAndShape(value.get(), &raw_info)));
  TensorTypeAndShapeInfo info(raw_info);
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  TAVREN_TRY(check(api().GetTensorElementType(info.get(), &actual)));
  if (actual != type) {
    return runtime_error("the tensor holds element type " + std::to_string(actual) +
                         ", not " + std::to_string(type));
  }
  std::size_t count = 0;
  TAVREN_TRY(check(api().GetTensorShapeElementCount(info.get(), &count)));
  void* data = nullptr;
  TAVREN_TRY(check(api().GetTensorMutableData(value.get(), &data)));
  return std::span<T>(static_cast<T*>(data), count);
}

// Before main, single-threaded: no environment can be made before this has run.
[[maybe_unused]] const bool kTelemetryDisabled = (disable_telemetry(), true);

}  // namespace

void disable_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

Result<const OrtApi*> load_api() {
  static const OrtApi* const table = OrtGetApiBase()->GetApi(kApiVersion);
  if (table == nullptr) {
    return runtime_error("version " + runtime_version() + " does not serve C API version " +
                         std::to_string(kApiVersion));
  }
  return table;
}

const OrtApi& api() {
  auto table = load_api();
  if (!table) std::abort();
  return **table;
}

std::string runtime_version() { return OrtGetApiBase()->GetVersionString(); }

Result<void> check(OrtStatus* status) {
  if (status == nullptr) return {};
  Status owned(status);
  return runtime_error(api().GetErrorMessage(status));
}

Result<Env> create_env() {
  TAVREN_TRY_ASSIGN(const OrtApi* table, load_api());
  OrtEnv* raw = nullptr;
  TAVREN_TRY(check(table->CreateEnvWithCustomLogger(&drop_log, nullptr, ORT_LOGGING_LEVEL_FATAL,
                                                    "tavren", &raw)));
  Env env(raw);
  TAVREN_TRY(check(table->DisableTelemetryEvents(env.get())));
  return env;
}

Result<SessionOptions> create_session_options(const SessionSettings& settings) {
  TAVREN_TRY_ASSIGN(const OrtApi* table, load_api());
  OrtSessionOptions* raw = nullptr;
  TAVREN_TRY(check(table->CreateSessionOptions(&raw)));
  SessionOptions options(raw);
  TAVREN_TRY(check(table->SetSessionLogSeverityLevel(raw, ORT_LOGGING_LEVEL_FATAL)));
  TAVREN_TRY(check(table->SetIntraOpNumThreads(raw, settings.intra_op_threads)));
  TAVREN_TRY(check(table->SetInterOpNumThreads(raw, settings.inter_op_threads)));
  TAVREN_TRY(check(table->SetSessionGraphOptimizationLevel(raw, settings.optimization)));
  TAVREN_TRY(check(table->SetSessionExecutionMode(raw, settings.execution_mode)));
  return options;
}

Result<Session> create_session(const Env& env, std::span<const std::byte> model,
                               const SessionOptions& options) {
  OrtSession* raw = nullptr;
  TAVREN_TRY(check(
      api().CreateSessionFromArray(env.get(), model.data(), model.size(), options.get(), &raw)));
  return Session(raw);
}

Result<std::size_t> input_count(const Session& session) {
  std::size_t count = 0;
  TAVREN_TRY(check(api().SessionGetInputCount(session.get(), &count)));
  return count;
}

Result<std::size_t> output_count(const Session& session) {
  std::size_t count = 0;
  TAVREN_TRY(check(api().SessionGetOutputCount(session.get(), &count)));
  return count;
}

Result<std::string> input_name(const Session& session, std::size_t index) {
  TAVREN_TRY_ASSIGN(OrtAllocator * allocator, default_allocator());
  char* name = nullptr;
  OrtStatus* status = api().SessionGetInputName(session.get(), index, allocator, &name);
  return take_name(status, allocator, name);
}

Result<std::string> output_name(const Session& session, std::size_t index) {
  TAVREN_TRY_ASSIGN(OrtAllocator * allocator, default_allocator());
  char* name = nullptr;
  OrtStatus* status = api().SessionGetOutputName(session.get(), index, allocator, &name);
  return take_name(status, allocator, name);
}

Result<TensorShape> input_shape(const Session& session, std::size_t index) {
  OrtTypeInfo* raw = nullptr;
  TAVREN_TRY(check(api().SessionGetInputTypeInfo(session.get(), index, &raw)));
  TypeInfo type(raw);
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  TAVREN_TRY(check(api().CastTypeInfoToTensorInfo(type.get(), &info)));
  if (info == nullptr) return runtime_error("input " + std::to_string(index) + " is not a tensor");
  return describe(info);
}

Result<TensorShape> output_shape(const Session& session, std::size_t index) {
  OrtTypeInfo* raw = nullptr;
  TAVREN_TRY(check(api().SessionGetOutputTypeInfo(session.get(), index, &raw)));
  TypeInfo type(raw);
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  TAVREN_TRY(check(api().CastTypeInfoToTensorInfo(type.get(), &info)));
  if (info == nullptr) return runtime_error("output " + std::to_string(index) + " is not a tensor");
  return describe(info);
}

Result<MemoryInfo> create_cpu_memory_info() {
  TAVREN_TRY_ASSIGN(const OrtApi* table, load_api());
  OrtMemoryInfo* raw = nullptr;
  TAVREN_TRY(check(table->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &raw)));
  return MemoryInfo(raw);
}

Result<Value> create_tensor(const MemoryInfo& memory, std::span<float> data,
                            std::span<const std::int64_t> shape) {
  return tensor_over(memory, data.data(), data.size_bytes(), shape,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<Value> create_tensor(const MemoryInfo& memory, std::span<std::int64_t> data,
                            std::span<const std::int64_t> shape) {
  return tensor_over(memory, data.data(), data.size_bytes(), shape,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Result<std::vector<Value>> run(const Session& session, std::span<const std::string> input_names,
                               std::span<const Value> inputs,
                               std::span<const std::string> output_names) {
  if (input_names.size() != inputs.size()) {
    return runtime_error(std::to_string(input_names.size()) + " input names for " +
                         std::to_string(inputs.size()) + " input values");
  }
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The runtime dereferences every input unchecked.
    if (!inputs[i]) return runtime_error("input value " + std::to_string(i) + " is empty");
    in_names.push_back(input_names[i].c_str());
    in_values.push_back(inputs[i].get());
  }
  std::vector<const char*> out_names;
  for (const auto& name : output_names) out_names.push_back(name.c_str());
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);

  OrtStatus* status =
      api().Run(session.get(), nullptr, in_names.data(), in_values.data(), in_values.size(),
                out_names.data(), out_names.size(), raw_outputs.data());
  // Own whatever the runtime handed out before looking at the status, so nothing leaks.
  std::vector<Value> outputs;
  outputs.reserve(raw_outputs.size());
  for (OrtValue* raw : raw_outputs) outputs.emplace_back(raw);
  TAVREN_TRY(check(status));
  return outputs;
}

Result<TensorShape> tensor_shape(const Value& value) {
  TAVREN_TRY(require_tensor(value));
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  TAVREN_TRY(check(api().GetTensorTypeAndShape(value.get(), &raw)));
  TensorTypeAndShapeInfo info(raw);
  return describe(info.get());
}

Result<std::span<float>> float_data(Value& value) {
  return elements<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<std::span<std::int64_t>> int64_data(Value& value) {
  return elements<std::int64_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

}  // namespace tavren::ort

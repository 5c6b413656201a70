// A thin C++ layer over ONNX Runtime's C API: owners that release runtime objects, and
// small calls that turn the runtime's status objects into `Result`s at this boundary.
//
// Every failure reads "ONNX Runtime: <the runtime's message>" unless said otherwise.
// Thread safety follows the runtime: a Session may run from several threads at once;
// everything else is for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.hpp"
#include "service/ort_c_api.hpp"

namespace tavren::ort {

// Sets ORT_DISABLE_TELEMETRY=1 in this process's environment. The runtime records and
// uploads usage telemetry unless the variable is set when its first environment is made
// (it is read only then). Every program that links this layer does it before main, as a
// static initialiser of ort_api.cpp; a program entry calls it too, first thing, so that the
// setting does not hang on initialisation order. Not safe beside other threads (setenv).
void disable_telemetry();

// The runtime's function table at kApiVersion, fetched once. Fails when the loaded library
// does not serve that version.
Result<const OrtApi*> load_api();

// The table, for code holding an object made by this layer: making any of them went through
// load_api(). Precondition: load_api() succeeded (it aborts otherwise).
const OrtApi& api();

// The loaded runtime's version text, e.g. "1.30.0".
std::string runtime_version();

// Sole owner of one runtime object; releases it with the table's `Release` slot.
template <class T, void (*OrtApi::*Release)(T*) noexcept>
class Handle {
 public:
  Handle() = default;
  // Takes ownership of `object` (which may be null).
  explicit Handle(T* object) noexcept : object_(object) {}
  Handle(Handle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept {
    if (object_ != nullptr) (api().*Release)(std::exchange(object_, nullptr));
  }

 private:
  T* object_ = nullptr;
};

using Env = Handle<OrtEnv, &OrtApi::ReleaseEnv>;
using Status = Handle<OrtStatus, &OrtApi::ReleaseStatus>;
using Session = Handle<OrtSession, &OrtApi::ReleaseSession>;
using SessionOptions = Handle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using Value = Handle<OrtValue, &OrtApi::ReleaseValue>;
using MemoryInfo = Handle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using TypeInfo = Handle<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;
using TensorTypeAndShapeInfo =
    Handle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Success for a null status; otherwise the status's message as an Error. Takes ownership of
// `status` and releases it either way. Precondition for a non-null status: load_api()
// succeeded (the runtime only hands out statuses through the table).
Result<void> check(OrtStatus* status);

// The runtime's environment, with its logging routed to a sink that drops every message (so
// the runtime never writes to standard error) and its telemetry events disabled as well. The runtime keeps one
// environment per process: while an Env is alive, another create_env shares it, with the
// first one's logging.
Result<Env> create_env();

struct SessionSettings {
  int intra_op_threads = 0;  // 0: the runtime's default
  int inter_op_threads = 0;  // 0: the runtime's default; only used by ORT_PARALLEL
  GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
  ExecutionMode execution_mode = ORT_SEQUENTIAL;
};

// Session options carrying `settings`, with session logging at fatal only. Fails when the
// runtime rejects a setting (an optimization level or execution mode it does not know).
Result<SessionOptions> create_session_options(const SessionSettings& settings);

// A session over the serialized model in `model`, which the runtime copies: the bytes may go
// once this returns. Fails when the bytes are not a model the runtime can load.
Result<Session> create_session(const Env& env, std::span<const std::byte> model,
                               const SessionOptions& options);

Result<std::size_t> input_count(const Session& session);
Result<std::size_t> output_count(const Session& session);
// Fail when `index` is not below the count.
Result<std::string> input_name(const Session& session, std::size_t index);
Result<std::string> output_name(const Session& session, std::size_t index);

struct TensorShape {
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;  // -1 for a dimension the model leaves open

  bool operator==(const TensorShape&) const = default;
};

// The declared element type and shape of input `index`. Fails when `index` is out of range or
// the input is not a tensor.
Result<TensorShape> input_shape(const Session& session, std::size_t index);
// The same for output `index`.
Result<TensorShape> output_shape(const Session& session, std::size_t index);

// Describes plain CPU memory, for tensors over the caller's buffers.
Result<MemoryInfo> create_cpu_memory_info();

// A tensor of `shape` over `data`, which is not copied: `data` must outlive the Value and stay
// put. Fails when `data` holds fewer elements than `shape` needs.
Result<Value> create_tensor(const MemoryInfo& memory, std::span<float> data,
                            std::span<const std::int64_t> shape);
Result<Value> create_tensor(const MemoryInfo& memory, std::span<std::int64_t> data,
                            std::span<const std::int64_t> shape);

// Runs `session` once: inputs[i] feeds input_names[i]; the result holds one runtime-allocated
// value per output name, in that order. Fails when the name and value counts differ, or when
// the runtime rejects a name, type or shape.
Result<std::vector<Value>> run(const Session& session, std::span<const std::string> input_names,
                               std::span<const Value> inputs,
                               std::span<const std::string> output_names);

// The element type and shape of a tensor value. Fails when `value` is not a tensor.
Result<TensorShape> tensor_shape(const Value& value);

// The elements of a tensor value, in place: valid while `value` lives. Fails when `value` is
// not a tensor of that element type.
Result<std::span<float>> float_data(Value& value);
Result<std::span<std::int64_t>> int64_data(Value& value);

}  // namespace tavren::ort

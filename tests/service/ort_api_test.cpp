#include "service/ort_api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::ort {
namespace {

// Two Identity nodes, ids (int64 [batch, seq]) -> ids_out and x (float [2, 3]) -> y, plus an
// initializer no node uses: loading it makes the runtime log a warning. Generated with
// python3-onnx 1.12:
//   /usr/bin/python3 -c 'import sys, onnx; from onnx import helper as h, TensorProto as T;
//   v = h.make_tensor_value_info; sys.stdout.buffer.write(h.make_model(h.make_graph(
//   [h.make_node("Identity", ["ids"], ["ids_out"]), h.make_node("Identity", ["x"], ["y"])],
//   "g", [v("ids", T.INT64, ["batch", "seq"]), v("x", T.FLOAT, [2, 3])],
//   [v("ids_out", T.INT64, ["batch", "seq"]), v("y", T.FLOAT, [2, 3])],
//   [h.make_tensor("unused", T.FLOAT, [], [0.0])]), opset_imports=[h.make_opsetid("", 13)],
//   ir_version=8).SerializeToString())'
constexpr unsigned char kIdentityModel[] = {
    0x08, 0x08, 0x3a, 0xad, 0x01, 0x0a, 0x18, 0x0a, 0x03, 0x69, 0x64, 0x73,
    0x12, 0x07, 0x69, 0x64, 0x73, 0x5f, 0x6f, 0x75, 0x74, 0x22, 0x08, 0x49,
    0x64, 0x65, 0x6e, 0x74, 0x69, 0x74, 0x79, 0x0a, 0x10, 0x0a, 0x01, 0x78,
    0x12, 0x01, 0x79, 0x22, 0x08, 0x49, 0x64, 0x65, 0x6e, 0x74, 0x69, 0x74,
    0x79, 0x12, 0x01, 0x67, 0x2a, 0x10, 0x10, 0x01, 0x22, 0x04, 0x00, 0x00,
    0x00, 0x00, 0x42, 0x06, 0x75, 0x6e, 0x75, 0x73, 0x65, 0x64, 0x5a, 0x1d,
    0x0a, 0x03, 0x69, 0x64, 0x73, 0x12, 0x16, 0x0a, 0x14, 0x08, 0x07, 0x12,
    0x10, 0x0a, 0x07, 0x12, 0x05, 0x62, 0x61, 0x74, 0x63, 0x68, 0x0a, 0x05,
    0x12, 0x03, 0x73, 0x65, 0x71, 0x5a, 0x13, 0x0a, 0x01, 0x78, 0x12, 0x0e,
    0x0a, 0x0c, 0x08, 0x01, 0x12, 0x08, 0x0a, 0x02, 0x08, 0x02, 0x0a, 0x02,
    0x08, 0x03, 0x62, 0x21, 0x0a, 0x07, 0x69, 0x64, 0x73, 0x5f, 0x6f, 0x75,
    0x74, 0x12, 0x16, 0x0a, 0x14, 0x08, 0x07, 0x12, 0x10, 0x0a, 0x07, 0x12,
    0x05, 0x62, 0x61, 0x74, 0x63, 0x68, 0x0a, 0x05, 0x12, 0x03, 0x73, 0x65,
    0x71, 0x62, 0x13, 0x0a, 0x01, 0x79, 0x12, 0x0e, 0x0a, 0x0c, 0x08, 0x01,
    0x12, 0x08, 0x0a, 0x02, 0x08, 0x02, 0x0a, 0x02, 0x08, 0x03, 0x42, 0x04,
    0x0a, 0x00, 0x10, 0x0d,
};

std::span<const std::byte> identity_model() { return std::as_bytes(std::span(kIdentityModel)); }

constexpr std::string_view kPrefix = "ONNX Runtime: ";

// A failure message from this layer: the prefix and then the runtime's own words.
void expect_runtime_message(const Error& error, std::string_view mentions = {}) {
  EXPECT_TRUE(error.message.starts_with(kPrefix)) << error.message;
  EXPECT_GT(error.message.size(), kPrefix.size()) << error.message;
  EXPECT_NE(error.message.find(mentions), std::string::npos) << error.message;
}

TEST(OrtRuntime, ReportsItsVersionAndServesTheRequestedTable) {
  EXPECT_EQ(runtime_version(), "1.30.0");
  const OrtApi* served = OrtGetApiBase()->GetApi(kApiVersion);
  ASSERT_NE(served, nullptr);
  auto loaded = load_api();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, served);
}

// The runtime reads the variable once, when its first environment is made: a program that
// links this layer has it before main, with nothing set by hand (this test's main is
// GoogleTest's).
TEST(OrtEnv, TheProcessHasTelemetryOffBeforeAnyEnvironment) {
  const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "1");
  auto env = create_env();
  ASSERT_TRUE(env.ok()) << env.error().message;
}

TEST(OrtEnv, CreatesAndRecreatesAfterRelease) {
  auto first = create_env();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(*first);
  first->reset();
  auto second = create_env();
  ASSERT_TRUE(second.ok()) << second.error().message;
  auto options = create_session_options({});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_TRUE(create_session(*second, identity_model(), *options).ok());
}

// The runtime keeps one environment per process and counts its users.
TEST(OrtEnv, OverlappingEnvsShareOneThatOutlivesTheFirstRelease) {
  auto first = create_env();
  auto second = create_env();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->get(), second->get());
  first->reset();
  auto options = create_session_options({});
  ASSERT_TRUE(options.ok()) << options.error().message;
  auto session = create_session(*second, identity_model(), *options);
  EXPECT_TRUE(session.ok()) << session.error().message;
}

// Session options at the runtime's defaults leave session logging to the environment, so this
// shows create_env's own sink keeps the runtime's load warning off standard error.
TEST(OrtEnv, RuntimeLogsNeverReachStderr) {
  testing::internal::CaptureStderr();
  {
    auto env = create_env();
    ASSERT_TRUE(env.ok()) << env.error().message;
    OrtSessionOptions* raw = nullptr;
    ASSERT_TRUE(check(api().CreateSessionOptions(&raw)).ok());
    SessionOptions defaults(raw);
    EXPECT_TRUE(create_session(*env, identity_model(), defaults).ok());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// With an environment on the runtime's standard-error logger, the options' own severity is all
// that keeps the same warning quiet. No other Env may be alive here, or CreateEnv would hand
// back that (quiet) one.
TEST(OrtSessionOptions, MuteSessionLogsEvenUnderALoudEnv) {
  testing::internal::CaptureStderr();
  {
    OrtEnv* raw = nullptr;
    ASSERT_TRUE(check(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "loud", &raw)).ok());
    Env loud(raw);
    auto options = create_session_options({});
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_TRUE(create_session(loud, identity_model(), *options).ok());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OrtSessionOptions, RejectSettingsTheRuntimeDoesNotKnow) {
  struct Case {
    const char* name;
    SessionSettings settings;
    const char* mentions;
  };
  const Case cases[] = {
      {"optimization level 7", {.optimization = static_cast<GraphOptimizationLevel>(7)},
       "graph_optimization_level"},
      {"negative optimization level", {.optimization = static_cast<GraphOptimizationLevel>(-1)},
       "graph_optimization_level"},
      {"execution mode 5", {.execution_mode = static_cast<ExecutionMode>(5)}, "execution_mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = create_session_options(c.settings);
    ASSERT_FALSE(options.ok());
    expect_runtime_message(options.error(), c.mentions);
  }
  auto valid = create_session_options({.intra_op_threads = 1,
                                       .inter_op_threads = 1,
                                       .optimization = ORT_DISABLE_ALL,
                                       .execution_mode = ORT_PARALLEL});
  EXPECT_TRUE(valid.ok()) << valid.error().message;
}

TEST(OrtSession, BytesThatAreNoModelFailQuietlyWithTheRuntimeMessage) {
  static constexpr char kGarbage[] = "this is not a model";
  const std::span<const std::byte> model = identity_model();
  struct Case {
    const char* name;
    std::span<const std::byte> bytes;
  };
  const Case cases[] = {
      {"text", std::as_bytes(std::span(kGarbage))},
      {"empty", {}},
      {"truncated model", model.first(model.size() / 2)},
  };
  testing::internal::CaptureStderr();
  {
    auto env = create_env();
    auto options = create_session_options({});
    ASSERT_TRUE(env.ok() && options.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto session = create_session(*env, c.bytes, *options);
      ASSERT_FALSE(session.ok());
      expect_runtime_message(session.error());
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class OrtIdentityModel : public testing::Test {
 protected:
  void SetUp() override {
    auto made_env = create_env();
    ASSERT_TRUE(made_env.ok()) << made_env.error().message;
    env_ = std::move(*made_env);
    auto options = create_session_options({});
    ASSERT_TRUE(options.ok()) << options.error().message;
    auto made_session = create_session(env_, identity_model(), *options);
    ASSERT_TRUE(made_session.ok()) << made_session.error().message;
    session_ = std::move(*made_session);
    auto made_memory = create_cpu_memory_info();
    ASSERT_TRUE(made_memory.ok()) << made_memory.error().message;
    memory_ = std::move(*made_memory);
  }

  Env env_;
  Session session_;
  MemoryInfo memory_;
};

TEST_F(OrtIdentityModel, DescribesInputsAndOutputs) {
  ASSERT_EQ(input_count(session_).value_or(0), 2u);
  ASSERT_EQ(output_count(session_).value_or(0), 2u);
  EXPECT_EQ(input_name(session_, 0).value_or(""), "ids");
  EXPECT_EQ(input_name(session_, 1).value_or(""), "x");
  EXPECT_EQ(output_name(session_, 0).value_or(""), "ids_out");
  EXPECT_EQ(output_name(session_, 1).value_or(""), "y");

  auto ids = input_shape(session_, 0);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(*ids, (TensorShape{ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {-1, -1}}));
  auto x = input_shape(session_, 1);
  ASSERT_TRUE(x.ok()) << x.error().message;
  EXPECT_EQ(*x, (TensorShape{ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 3}}));
}

TEST_F(OrtIdentityModel, IndexPastTheEndFails) {
  auto in = input_name(session_, 2);
  ASSERT_FALSE(in.ok());
  expect_runtime_message(in.error());
  auto out = output_name(session_, 2);
  ASSERT_FALSE(out.ok());
  expect_runtime_message(out.error());
  auto shape = input_shape(session_, 2);
  ASSERT_FALSE(shape.ok());
  expect_runtime_message(shape.error());
}

TEST_F(OrtIdentityModel, RunReturnsTheInputs) {
  std::vector<std::int64_t> ids = {101, -7, 0, 1LL << 40};
  const std::array<std::int64_t, 2> ids_shape = {2, 2};
  std::vector<float> x = {0.5f, -1.25f, 3.0f, 1e-8f, -0.0f, 65504.0f};
  const std::array<std::int64_t, 2> x_shape = {2, 3};

  std::vector<Value> inputs;
  auto ids_value = create_tensor(memory_, std::span(ids), ids_shape);
  ASSERT_TRUE(ids_value.ok()) << ids_value.error().message;
  inputs.push_back(std::move(*ids_value));
  auto x_value = create_tensor(memory_, std::span(x), x_shape);
  ASSERT_TRUE(x_value.ok()) << x_value.error().message;
  inputs.push_back(std::move(*x_value));

  // Outputs asked in the reverse of the model's order come back in the asked order.
  const std::vector<std::string> input_names = {"ids", "x"};
  const std::vector<std::string> output_names = {"y", "ids_out"};
  auto outputs = run(session_, input_names, inputs, output_names);
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 2u);
  Value& y = (*outputs)[0];
  Value& ids_out = (*outputs)[1];

  EXPECT_EQ(tensor_shape(y).value_or(TensorShape{}),
            (TensorShape{ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 3}}));
  EXPECT_EQ(tensor_shape(ids_out).value_or(TensorShape{}),
            (TensorShape{ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {2, 2}}));
  auto y_data = float_data(y);
  ASSERT_TRUE(y_data.ok()) << y_data.error().message;
  EXPECT_EQ(std::vector<float>(y_data->begin(), y_data->end()), x);
  auto ids_data = int64_data(ids_out);
  ASSERT_TRUE(ids_data.ok()) << ids_data.error().message;
  EXPECT_EQ(std::vector<std::int64_t>(ids_data->begin(), ids_data->end()), ids);

  // Reading with the wrong element type is refused rather than reinterpreted.
  auto as_float = float_data(ids_out);
  ASSERT_FALSE(as_float.ok());
  expect_runtime_message(as_float.error(), "element type");
}

TEST_F(OrtIdentityModel, TensorShorterThanItsShapeFails) {
  std::vector<float> five(5);
  const std::array<std::int64_t, 2> shape = {2, 3};
  auto value = create_tensor(memory_, std::span(five), shape);
  ASSERT_FALSE(value.ok());
  expect_runtime_message(value.error());
}

TEST_F(OrtIdentityModel, RunRejectsMismatchedOrUnknownArguments) {
  std::vector<std::int64_t> ids = {1, 2};
  const std::array<std::int64_t, 2> ids_shape = {1, 2};
  std::vector<float> x(6);
  const std::array<std::int64_t, 2> x_shape = {2, 3};
  std::vector<Value> inputs;
  inputs.push_back(std::move(*create_tensor(memory_, std::span(ids), ids_shape)));
  inputs.push_back(std::move(*create_tensor(memory_, std::span(x), x_shape)));
  std::vector<Value> with_empty;
  with_empty.push_back(std::move(*create_tensor(memory_, std::span(ids), ids_shape)));
  with_empty.emplace_back();

  const std::vector<std::string> both = {"ids", "x"};
  const std::vector<std::string> one = {"ids"};
  const std::vector<std::string> unknown = {"ids", "nope"};
  struct Case {
    const char* name;
    std::span<const std::string> input_names;
    std::span<const Value> inputs;
    std::span<const std::string> output_names;
  };
  const Case cases[] = {
      {"fewer names than values", one, inputs, both},
      {"unknown input name", unknown, inputs, one},
      {"unknown output name", both, inputs, unknown},
      {"empty input value", both, with_empty, one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outputs = run(session_, c.input_names, c.inputs, c.output_names);
    ASSERT_FALSE(outputs.ok());
    expect_runtime_message(outputs.error());
  }
}

}  // namespace
}  // namespace tavren::ort

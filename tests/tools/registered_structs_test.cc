// The library's own structs in the tool's registry: EchoCancellerConfig files
// round-trip JSON -> data -> JSON -> data and are verified by the stream's
// reader and data build, with the library's messages; FrontendConfig is
// nested, shown by schema and refused as a file of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

ToolRun run(const std::vector<std::string>& args) {
  return run_tool(args, tool::tool_struct_registry());
}

// Every field, with the original eraser in fixed point.
constexpr char kFullOriginal[] = R"({
  "struct": "EchoCancellerConfig",
  "value": {
    "aligner_config": {"min_reference_signal_ms": 1000, "max_reference_signal_ms": 1500,
                       "min_mixed_signal_ms": 700, "max_mixed_signal_ms": 800,
                       "latch_threshold": 0.2, "signal_step_ms": 50, "slide_reference_signal": 1},
    "eraser_config": {"support_ms": 64, "frequency_smoothing_iterations": 2, "eraser_type": 0,
                      "additional_config": {"empty_field": 7}, "eraser_data_type": 1},
    "sample_buffer_history_ms": 100,
    "precomputed_alignment": -1
  }
})";

// The LPC eraser with every nested struct, and the fields in another order.
constexpr char kFullLpc[] = R"({
  "struct": "EchoCancellerConfig",
  "value": {
    "precomputed_alignment": 320,
    "eraser_config": {
      "eraser_type": 1,
      "additional_config": {
        "subband_eraser_config": {
          "cross_correlation_config": {"max_lag": 4, "forgetting_factor": 0.95},
          "predictor_order": 5, "update_rate": 20, "threshold": 0.25,
          "prediction_coefficient_history_ms": 40
        }
      },
      "support_ms": 256
    },
    "aligner_config": {"latch_threshold": 0.3}
  }
})";

// JSON -> data -> JSON -> data: the same bytes and the same JSON twice.
void expect_round_trip(const TempDir& dir, const std::string& json,
                       const std::vector<std::string>& flags) {
  testing::write_text(dir.file("a.json"), json);
  std::vector<std::string> compile = {"datafile", "compile", dir.file("a.json"), "-o",
                                      dir.file("a.data")};
  compile.insert(compile.end(), flags.begin(), flags.end());
  const ToolRun first = run(compile);
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> dump = {"datafile", "dump", dir.file("a.data"), "--struct",
                                   "EchoCancellerConfig", "-o", dir.file("b.json")};
  dump.insert(dump.end(), flags.begin(), flags.end());
  const ToolRun dumped = run(dump);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  compile[2] = dir.file("b.json");
  compile[4] = dir.file("b.data");
  const ToolRun second = run(compile);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(testing::read_bytes(dir.file("b.data")), testing::read_bytes(dir.file("a.data")));
  dump[2] = dir.file("b.data");
  dump[6] = dir.file("c.json");
  ASSERT_EQ(run(dump).status, 0);
  EXPECT_EQ(testing::read_bytes(dir.file("c.json")), testing::read_bytes(dir.file("b.json")));
}

EchoCancellerConfig read_config(const std::vector<uint8_t>& bytes) {
  EchoCancellerConfig config;
  memset(&config, 0xAB, sizeof(config));
  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  EXPECT_NE(struct_read_as(kEchoCancellerConfigDescription, &reader, &config, &ok, &arena),
            nullptr);
  return config;
}

TEST(EchoCancellerConfigFile, DefaultsOnly) {
  TempDir dir;
  expect_round_trip(dir, R"({"struct": "EchoCancellerConfig"})", {});
  EXPECT_EQ(testing::read_bytes(dir.file("a.data")), std::vector<uint8_t>{0});
  EXPECT_EQ(run({"datafile", "dump", dir.file("a.data"), "--struct", "EchoCancellerConfig"}).out,
            "{\n  \"struct\": \"EchoCancellerConfig\",\n  \"value\": {}\n}\n");
}

TEST(EchoCancellerConfigFile, EveryFieldOfTheOriginalEraser) {
  TempDir dir;
  expect_round_trip(dir, kFullOriginal, {});
  const EchoCancellerConfig c = read_config(testing::read_bytes(dir.file("a.data")));
  EXPECT_EQ(c.aligner_config.max_reference_signal_ms, 1500);
  EXPECT_FLOAT_EQ(c.aligner_config.latch_threshold, 0.2f);
  EXPECT_EQ(c.aligner_config.slide_reference_signal, 1);
  EXPECT_EQ(c.eraser_config.additional_config.empty.empty_field, 7);
  EXPECT_EQ(c.eraser_config.eraser_data_type, kEraserDataTypeFixed);
  EXPECT_EQ(c.sample_buffer_history_ms, 100);
}

// The stream refuses the LPC eraser, so its file needs --no-verify both ways.
TEST(EchoCancellerConfigFile, LpcEraserWithEveryNestedStruct) {
  TempDir dir;
  expect_round_trip(dir, kFullLpc, {"--no-verify"});
  const EchoCancellerConfig c = read_config(testing::read_bytes(dir.file("a.data")));
  const SubbandEraserConfig& s = c.eraser_config.additional_config.lpc_eraser.subband_eraser_config;
  EXPECT_EQ(s.cross_correlation_config.max_lag, 4);
  EXPECT_FLOAT_EQ(s.cross_correlation_config.forgetting_factor, 0.95f);
  EXPECT_EQ(s.predictor_order, 5);
  EXPECT_EQ(s.update_rate, 20);
  EXPECT_FLOAT_EQ(s.threshold, 0.25f);
  EXPECT_EQ(s.prediction_coefficient_history_ms, 40);
  EXPECT_EQ(c.precomputed_alignment, 320);
  EXPECT_EQ(c.eraser_config.support_ms, 256);
  // The dump keeps the file's field order.
  const ToolRun dumped = run({"datafile", "dump", dir.file("a.data"), "--struct",
                              "EchoCancellerConfig", "--no-verify"});
  EXPECT_LT(dumped.out.find("\"precomputed_alignment\""), dumped.out.find("\"eraser_config\""));
  EXPECT_LT(dumped.out.find("\"eraser_config\""), dumped.out.find("\"aligner_config\""));
}

// Verification is the stream's own: its reader, then its data build at the
// sample rate, each refusal with the library's messages.
TEST(EchoCancellerConfigFile, RefusalsCarryTheLibraryMessages) {
  TempDir dir;
  const struct {
    const char* label;
    std::string json;
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {"LPC eraser", kFullLpc, {},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  LPC eraser is not supported in echo_canceller_legacy\n"},
      {"eraser type 2",
       R"({"struct": "EchoCancellerConfig", "value": {"eraser_config":
          {"eraser_type": 2}}})",
       {},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  EraserConfig.eraser_type is not a valid type for EraserConfig.additional_config\n"
       "  Failed to read EchoCancellerConfig.eraser_config\n"},
      {"step of no sample at the given rate",
       R"({"struct": "EchoCancellerConfig", "value": {"aligner_config": {"signal_step_ms": 1}}})",
       {"--sample-rate", "500"},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  AlignerConfig.signal_step_ms 1 is less than one sample at 500 Hz.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_text(dir.file("in.json"), c.json);
    std::vector<std::string> args = {"datafile", "compile", dir.file("in.json"), "-o",
                                     dir.file("out.data")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    std::string expected = c.err;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) {
      expected.replace(at, 1, dir.path());
    }
    EXPECT_EQ(result.err, expected);
    EXPECT_FALSE(testing::file_exists(dir.file("out.data")));
  }
  // The same step is fine at 16 kHz, the default rate.
  const ToolRun at_16k = run({"datafile", "compile", dir.file("in.json"), "-o",
                              dir.file("out.data")});
  EXPECT_EQ(at_16k.status, 0) << at_16k.err;
  // dump verifies the same way.
  testing::write_bytes(dir.file("lpc.data"), {1, 2, 1, 3, 1});  // eraser_config {eraser_type 1}
  const ToolRun dumped = run({"datafile", "dump", dir.file("lpc.data"), "--struct",
                              "EchoCancellerConfig"});
  EXPECT_EQ(dumped.status, 1);
  EXPECT_EQ(dumped.err, "sonmira datafile dump: '" + dir.file("lpc.data") +
                            "' is not a valid EchoCancellerConfig:\n"
                            "  LPC eraser is not supported in echo_canceller_legacy\n");
  // With no magic or version number, a file needs --struct.
  EXPECT_NE(run({"datafile", "dump", dir.file("out.data")}).err.find(
                "name its struct with --struct (known: EchoCancellerConfig)"),
            std::string::npos);
}

TEST(FrontendConfigEntry, NestedShownBySchemaRefusedAsAFile) {
  TempDir dir;
  const ToolRun list = run({"datafile", "schema"});
  EXPECT_EQ(list.out, "EchoCancellerConfig\n\nnested structs (not files of their own):\n"
                      "FrontendConfig\n");
  const ToolRun schema = run({"datafile", "schema", "FrontendConfig"});
  EXPECT_EQ(schema.out.rfind("FrontendConfig (nested: not a file of its own)\n"
                             "  1  frame_step_ms: uint32, required\n",
                             0),
            0u)
      << schema.out;
  const std::string refusal =
      "FrontendConfig is a nested struct, not a file the library reads on its own; commands "
      "that need one alone take its JSON (FrontendConfig: sonmira features --config)\n";
  testing::write_text(dir.file("f.json"), R"({"struct": "FrontendConfig", "value": {}})");
  const ToolRun compiled = run({"datafile", "compile", dir.file("f.json"), "-o",
                                dir.file("f.data")});
  EXPECT_EQ(compiled.status, 1);
  EXPECT_EQ(compiled.err, "sonmira datafile compile: " + dir.file("f.json") + ": " + refusal);
  EXPECT_FALSE(testing::file_exists(dir.file("f.data")));
  testing::write_bytes(dir.file("f.data"), {0});
  const ToolRun dumped = run({"datafile", "dump", dir.file("f.data"), "--struct",
                              "FrontendConfig"});
  EXPECT_EQ(dumped.status, 1);
  EXPECT_EQ(dumped.err, "sonmira datafile dump: " + refusal);
}

}  // namespace
}  // namespace sonmira

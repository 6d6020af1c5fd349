// Sessions on the real runtime: made from plain files, packed files and
// bytes; what they report of their inputs and outputs; runs and their
// failures. Each call of the typed layer goes through one slot of the
// runtime's function table, so a wrong slot shows up here as a wrong result
// or a failure instead of in a user's run.
#include <dirent.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <lvmp_pack/pack_model.hpp>

#include "onnx_core/session.hpp"
#include "runtime_fixture.hpp"

namespace onnx_core {
namespace {

using testing::BoundRuntime;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Opens small generated models, runs them on literal inputs and compares the results with values
// worked out by hand. The loaders and run() hand back std::expected, so success is checked before
// a result is dereferenced, and a failure is matched by a part of its text. The helpers turn
// sessions and tensors into strings and vectors that the test macros can compare and print. The
// thread test reads the count of the whole process instead, so it holds only while nothing else
// starts or ends threads.
std::string error_text(const std::expected<Session, ModelRuntimeError>& session) {
    return session ? "ok" : to_string(session.error());
}

// Copies the tensor's values, so the result can be compared as a whole and outlives the tensor.
// The tensor must hold float: values<T>() with another element type ends the process, as the last
// test checks.
std::vector<float> floats(const Tensor& tensor) {
    const auto values = tensor.values<float>();
    return {values.begin(), values.end()};
}

// Linux lists one entry per thread in /proc/self/task. A directory that cannot be opened gives 0,
// which no running process can have, so a comparison with a real count fails.
std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            // The comparison adds 0 or 1. Thread entries are named by number, so this drops just
            // "." and "..".
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return count;
}

// The thread count once it has come to `expected`, or as it stands after two
// seconds. A joined thread's entry in /proc can outlive the join for a
// moment, so a count read at once may still hold a pool thread just ended.
std::size_t thread_count_settling_at(std::size_t expected) {
    // A steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t count = thread_count();
    // On a timeout the last count is returned, so the caller's EXPECT_EQ shows the real number
    // instead of the test hanging.
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = thread_count();
    }
    return count;
}

using InferenceSession = BoundRuntime;

TEST_F(InferenceSession, ScaleModelRunsFromPlainFilePackedFileAndBytes) {
    ScratchDir dir;
    const auto model = testing::read_file(testing::test_model("scale_by_two.onnx"));
    // Only the .lvmp file is written, so loading "packed.onnx" below finds no plain file and has
    // to take its packed sibling.
    testing::write_file(dir / "packed.onnx.lvmp", lvmp_pack::pack_model(model, {4, 3, 0}).value());

    // Results are stored unopened, so a failed load is reported in the loop under its own name.
    std::vector<std::pair<std::string, std::expected<Session, ModelRuntimeError>>> sessions;
    sessions.emplace_back("plain file", load_onnx_session(new_session_builder(1).value(), testing::test_model("scale_by_two.onnx")));
    sessions.emplace_back("packed sibling", load_onnx_session(new_session_builder(1).value(), dir / "packed.onnx"));
    sessions.emplace_back("bytes", load_onnx_session_from_bytes(new_session_builder(1).value(), model));
    for (auto& [name, session] : sessions) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(session) << to_string(session.error());
        ASSERT_EQ(session->inputs().size(), 1u);
        const ValueInfo& x = session->inputs()[0];
        EXPECT_EQ(x.name, "x");
        EXPECT_EQ(x.kind, ValueKind::Tensor);
        EXPECT_EQ(x.element_type, ElementType::Float);
        EXPECT_EQ(x.shape, (std::vector<std::int64_t>{1, 3}));
        // symbolic_dims runs parallel to shape, with an empty string for each dimension of fixed
        // size.
        EXPECT_EQ(x.symbolic_dims, (std::vector<std::string>{"", ""}));
        ASSERT_EQ(session->outputs().size(), 1u);
        EXPECT_EQ(session->outputs()[0].name, "y");

        const std::vector<float> input = {1.5f, -2.0f, 3.25f};
        const std::vector<TensorInput> inputs = {TensorInput::of<float>("x", input, {1, 3})};
        auto outputs = session->run(inputs);
        ASSERT_TRUE(outputs) << to_string(outputs.error());
        ASSERT_EQ(outputs->size(), 1u);
        EXPECT_EQ((*outputs)[0].element_type(), ElementType::Float);
        EXPECT_EQ((*outputs)[0].shape(), (std::vector<std::int64_t>{1, 3}));
        // Inputs and doubled values are exact in binary floating point (3.25 gives 6.5), so plain
        // equality is enough.
        EXPECT_EQ(floats((*outputs)[0]), (std::vector<float>{3.0f, -4.0f, 6.5f}));
    }
}

TEST_F(InferenceSession, SymbolicDimensionIsSetByTheInputsAndNamesPickOutputs) {
    const Session session = open(testing::test_model("two_inputs.onnx"));
    ASSERT_EQ(session.inputs().size(), 2u);
    for (const ValueInfo& input : session.inputs()) {
        SCOPED_TRACE(input.name);
        // A symbolic dimension appears as -1 in shape, with its name at the same index of
        // symbolic_dims.
        EXPECT_EQ(input.shape, (std::vector<std::int64_t>{-1, 3}));
        EXPECT_EQ(input.symbolic_dims, (std::vector<std::string>{"N", ""}));
        // With N unknown there is no element count; multiplying the sizes blindly would give -3.
        EXPECT_FALSE(shape_element_count(input.shape));
    }
    std::vector<std::string> output_names;
    for (const ValueInfo& output : session.outputs()) {
        output_names.push_back(output.name);
    }
    EXPECT_EQ(output_names, (std::vector<std::string>{"sum", "product", "shape"}));
    EXPECT_EQ(session.outputs()[2].element_type, ElementType::Int64);
    EXPECT_EQ(session.outputs()[2].shape, (std::vector<std::int64_t>{2}));

    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> b = {0.5f, -1, 2, 10, 0, -3};
    // Inputs in the other order than the model's, outputs asked for in
    // another order too.
    const std::vector<TensorInput> inputs = {TensorInput::of<float>("b", b, {2, 3}),
                                             TensorInput::of<float>("a", a, {2, 3})};
    // Results follow this list and not the model's order, so index 0 below is "shape" and index 1
    // is "sum".
    const std::vector<std::string> wanted = {"shape", "sum"};
    auto outputs = session.run(inputs, wanted);
    ASSERT_TRUE(outputs) << to_string(outputs.error());
    ASSERT_EQ(outputs->size(), 2u);
    const auto shape = (*outputs)[0].values<std::int64_t>();
    // Both inputs have two rows, so N becomes 2 and the reported shape is {2, 3}.
    EXPECT_EQ(std::vector<std::int64_t>(shape.begin(), shape.end()), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ((*outputs)[1].shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ((*outputs)[1].element_count(), 6u);
    EXPECT_EQ(floats((*outputs)[1]), (std::vector<float>{1.5f, 1, 5, 14, 5, 3}));

    // Without names every output comes back in the model's order, so index 1 is "product": 1 * 0.5
    // = 0.5, 2 * -1 = -2, up to 6 * -3 = -18.
    auto all = session.run(inputs);
    ASSERT_TRUE(all) << to_string(all.error());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(floats((*all)[1]), (std::vector<float>{0.5f, -2, 6, 40, 0, -18}));
}

TEST_F(InferenceSession, ZeroThreadsMeansOneIntraOpThread) {
    // The runtime starts intra-op pool threads for a session (the calling
    // thread counts as one of them) and stops them when it is released. A
    // first session with a pool lets anything started with the process's
    // first extra thread (a sanitizer's helper thread) start before counting.
    (void)open(testing::test_model("scale_by_two.onnx"), 2);
    // The baseline includes any helper threads that the first session caused to start, so the
    // checks below are relative to it and not to 1.
    const std::size_t before = thread_count_settling_at(thread_count());
    {
        // ONNX Runtime itself reads 0 as a pool sized by the processor's cores, so the builder
        // must not pass it on unchanged. One intra-op thread is the caller alone, which leaves the
        // count at the baseline.
        const Session one = open(testing::test_model("scale_by_two.onnx"), 0);
        EXPECT_EQ(thread_count_settling_at(before), before);
    }
    {
        const Session three = open(testing::test_model("scale_by_two.onnx"), 3);
        // Three intra-op threads are the calling thread and two pool threads, hence +2.
        EXPECT_EQ(thread_count_settling_at(before + 2), before + 2);
    }
    EXPECT_EQ(thread_count_settling_at(before), before);
}

TEST_F(InferenceSession, ModelsThatCannotBeOpenedGiveTheirTexts) {
    ScratchDir dir;
    auto container = lvmp_pack::pack_model(testing::read_file(testing::test_model("scale_by_two.onnx")), {1, 3, 0}).value();
    // One flipped bit is enough to change the digest. The byte must be one that no earlier check
    // of the container rejects, or another error would hide the SHA-256 failure; keep this in mind
    // if the layout changes.
    container[20] ^= std::byte{1};
    // The name has no .lvmp ending, yet the packed-model error is expected, so a container must
    // also be recognised under a plain name.
    testing::write_file(dir / "tampered.onnx", container);
    const auto garbage = testing::read_file(testing::test_model("garbage.onnx"));

    struct Case {
        const char* name;
        std::expected<Session, ModelRuntimeError> session;
        std::string expected;  // a part of the display text
    };
    // Filled with push_back, which can move each case in; a braced list would have to copy the
    // sessions.
    std::vector<Case> cases;
    // Neither the plain file nor a packed sibling exists, and the message names the plain path
    // that was asked for.
    cases.push_back({"missing", load_onnx_session(new_session_builder(1).value(), dir / "none.onnx"),
                     fmt::format("model runtime unavailable: ONNX model file was not found: {}", (dir / "none.onnx").string())});
    cases.push_back({"garbage file", load_onnx_session(new_session_builder(1).value(), testing::test_model("garbage.onnx")),
                     "Protobuf parsing failed"});
    // For the truncated and the empty file only the common prefix is checked, not the detail after
    // it.
    cases.push_back({"truncated file", load_onnx_session(new_session_builder(1).value(), testing::test_model("truncated.onnx")),
                     "model runtime unavailable: "});
    cases.push_back({"empty file", load_onnx_session(new_session_builder(1).value(), testing::test_model("empty.onnx")),
                     "model runtime unavailable: "});
    cases.push_back({"garbage bytes", load_onnx_session_from_bytes(new_session_builder(1).value(), garbage),
                     "model runtime unavailable: Failed to load model because protobuf parsing failed."});
    cases.push_back({"no bytes", load_onnx_session_from_bytes(new_session_builder(1).value(), {}),
                     "model runtime unavailable: Model data pointer is null."});
    cases.push_back({"tampered container", load_onnx_session(new_session_builder(1).value(), dir / "tampered.onnx"),
                     "model runtime unavailable: packed-model SHA-256 verification failed"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session that opened by mistake gives "ok" here, so the case fails without reading an
        // error that does not exist.
        const std::string text = error_text(c.session);
        EXPECT_NE(text, "ok");
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST_F(InferenceSession, RunFailuresCarryTheRuntimeMessage) {
    // All cases share this session, so each one after the first also checks that an earlier failed
    // run does not disturb the next message.
    const Session session = open(testing::test_model("scale_by_two.onnx"));
    const std::vector<float> three = {1, 2, 3};
    const std::vector<float> two = {1, 2};
    const std::vector<float> four = {1, 2, 3, 4};
    const std::vector<std::int64_t> ints = {1, 2, 3};
    const std::vector<std::string> unknown_output = {"nope"};
    struct Case {
        const char* name;
        std::vector<TensorInput> inputs;
        std::vector<std::string> outputs;
        std::string expected;
    };
    // Each case breaks one thing. Four values with {1, 4} agree with each other but not with the
    // model's {1, 3}; two floats are 8 bytes where {1, 3} needs 12.
    const std::vector<Case> cases = {
        {"unknown input name", {TensorInput::of<float>("nope", three, {1, 3})}, {"y"}, "Invalid input name: nope"},
        {"wrong element type", {TensorInput::of<std::int64_t>("x", ints, {1, 3})}, {"y"}, "Unexpected input data type"},
        {"wrong dimensions", {TensorInput::of<float>("x", four, {1, 4})}, {"y"}, "Got invalid dimensions for input: x"},
        {"buffer smaller than the shape", {TensorInput::of<float>("x", two, {1, 3})}, {"y"}, "not enough space"},
        {"unknown output name", {TensorInput::of<float>("x", three, {1, 3})}, unknown_output, "Invalid output name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outputs = session.run(c.inputs, c.outputs);
        ASSERT_FALSE(outputs);
        EXPECT_TRUE(outputs.error().is<ModelRuntimeError::Unavailable>());
        EXPECT_NE(outputs.error().message().find(c.expected), std::string::npos) << outputs.error().message();
    }
}

TEST_F(InferenceSession, OneSessionServesRunsFromSeveralThreads) {
    const Session session = open(testing::test_model("two_inputs.onnx"));
    // Each thread writes only its own element and the vector is read after the joins, so no lock
    // or atomic is needed.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value because the loop changes it while threads start; the captured
        // references stay valid because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The ranges of the threads do not overlap, so a result mixed up between them is
                // noticed: thread 2 in round 7 has base 2007 and expects {2008, 2009, 2010}. Whole
                // numbers this small are exact in float.
                const float base = static_cast<float>(t * 1000 + static_cast<std::size_t>(i));
                const std::vector<float> a = {base, base + 1, base + 2};
                const std::vector<float> b = {1, 1, 1};
                const std::vector<TensorInput> inputs = {TensorInput::of<float>("a", a, {1, 3}),
                                                         TensorInput::of<float>("b", b, {1, 3})};
                const std::vector<std::string> wanted = {"sum"};
                const auto out = session.run(inputs, wanted);
                // A failed run is counted as wrong before the result would be dereferenced.
                if (!out || floats((*out)[0]) != std::vector<float>{base + 1, base + 2, base + 3}) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, (std::vector<int>(4, 0)));
}

TEST_F(InferenceSession, ReadingATensorAsAnotherTypeIsAProgrammingError) {
    // This style starts the test binary anew for the child instead of only forking, which matters
    // once the process has several threads. The child therefore repeats the open and the run
    // before it reaches the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Session session = open(testing::test_model("scale_by_two.onnx"));
    const std::vector<float> input = {1, 2, 3};
    const std::vector<TensorInput> inputs = {TensorInput::of<float>("x", input, {1, 3})};
    auto outputs = session.run(inputs);
    ASSERT_TRUE(outputs);
    // The output holds float, so reading it as double must end the process, and the text must
    // appear on its standard error.
    EXPECT_DEATH((void)(*outputs)[0].values<double>(), "tensor is read as its own element type");
}

}  // namespace
}  // namespace onnx_core

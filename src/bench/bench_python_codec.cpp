// What the Python layer costs: encoding and decoding one 20 ms block through VeskEncoder
// and VeskDecoder from an embedded interpreter, beside the same work on the raw encoder
// and decoder in the same run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "uvo/audio/decoder.hpp"
#include "uvo/audio/encoder.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kBlock = 960;  // 20 ms of mono at 48 kHz

// The same block feeds every benchmark, so the raw and Python runs encode identical input.
std::vector<float> tone() {
    std::vector<float> s(kBlock);
    for (int i = 0; i < kBlock; ++i) s[static_cast<size_t>(i)] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
    return s;
}

// The interpreter with vesk_voice imported, and the objects the Python side calls.
struct Python {
    // Owned references kept for the life of the process; nothing here releases them.
    PyObject* encoder = nullptr;
    PyObject* decoder = nullptr;
    PyObject* push = nullptr;
    PyObject* pop = nullptr;
    PyObject* samples = nullptr;
    PyObject* media_ids = nullptr;
    PyObject* num_samples = nullptr;

    // Builds every argument object once, before any timing: the sample list, the media-id list,
    // the sample count and the interned method names. The timed loops then measure only the call
    // through the Python layer, not the conversion of arguments.
    Python() {
        Py_Initialize();
        PyObject* path = PySys_GetObject("path");
        PyObject* dir = PyUnicode_FromString(VESK_PYTHON_DIR);
        // PyList_Insert takes its own reference, so the local one to dir is dropped right after.
        PyList_Insert(path, 0, dir);
        Py_DECREF(dir);
        PyObject* m = PyImport_ImportModule("vesk_voice");
        if (!m) {
            PyErr_Print();
            std::abort();
        }
        // A failure in either config call is not checked here; it shows up as a null encoder or
        // decoder, which is caught below.
        PyObject* enc_cfg = PyObject_CallMethod(m, "VeskAudioEncoderConfig", nullptr);
        encoder = PyObject_CallMethod(m, "VeskEncoder", "O", enc_cfg);
        PyObject* dec_cfg = PyObject_CallMethod(m, "VeskAudioDecoderConfig", "i", 1);
        decoder = PyObject_CallMethod(m, "VeskDecoder", "O", dec_cfg);
        Py_DECREF(enc_cfg);
        Py_DECREF(dec_cfg);
        Py_DECREF(m);
        auto s = tone();
        samples = PyList_New(kBlock);
        // PyList_SET_ITEM steals the new float's reference, so the list ends up owning each
        // element.
        for (int i = 0; i < kBlock; ++i) PyList_SET_ITEM(samples, i, PyFloat_FromDouble(s[static_cast<size_t>(i)]));
        media_ids = Py_BuildValue("[i]", 1);
        num_samples = PyLong_FromLong(kBlock);
        push = PyUnicode_InternFromString("push");
        pop = PyUnicode_InternFromString("pop");
        if (!encoder || !decoder) {
            PyErr_Print();
            std::abort();
        }
    }

    // Returns a new reference; aborts on an error.
    static PyObject* call(PyObject* obj, PyObject* method, PyObject* arg) {
        // Returns a new reference that the caller must release with Py_DECREF.
        PyObject* r = PyObject_CallMethodOneArg(obj, method, arg);
        if (!r) {
            PyErr_Print();
            std::abort();
        }
        return r;
    }
};

// A function-local static, so the interpreter starts on the first Python benchmark and never in
// the raw ones. It is reached before each timed loop, so start-up is not measured.
Python& python() {
    static Python p;
    return p;
}

uvo::audio::AudioEncoder raw_encoder() {
    auto e = uvo::audio::audio_encoder_new(uvo::audio::AudioEncoderConfig{});
    // Aborts when the encoder could not be built, so a benchmark never runs without one.
    if (!e) std::abort();
    return std::move(*e);
}

void BM_EncodeBlockRaw(benchmark::State& state) {
    auto encoder = raw_encoder();
    auto samples = tone();
    const std::uint16_t ids[] = {1};
    for (auto _ : state) {
        uvo::audio::audio_encoder_push(encoder, samples);
        auto p = uvo::audio::audio_encoder_pop(encoder, ids);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_EncodeBlockRaw);

void BM_EncodeBlockPython(benchmark::State& state) {
    Python& py = python();
    for (auto _ : state) {
        // The result of push is released at once. The packet from pop is released after
        // DoNotOptimize, so each iteration frees what it made, as the raw loop does.
        Py_DECREF(Python::call(py.encoder, py.push, py.samples));
        PyObject* p = Python::call(py.encoder, py.pop, py.media_ids);
        benchmark::DoNotOptimize(p);
        Py_DECREF(p);
    }
}
BENCHMARK(BM_EncodeBlockPython);

// One encoded datagram per iteration, made before timing starts.
std::vector<std::vector<std::uint8_t>> datagrams(size_t n) {
    auto encoder = raw_encoder();
    auto samples = tone();
    const std::uint16_t ids[] = {1};
    std::vector<std::vector<std::uint8_t>> out;
    // Pops that return no packet (an empty result or a null one) are skipped, so more blocks than
    // n may be pushed.
    while (out.size() < n) {
        uvo::audio::audio_encoder_push(encoder, samples);
        auto p = uvo::audio::audio_encoder_pop(encoder, ids);
        if (p && *p) out.push_back((*p)->datagram);
    }
    return out;
}

void BM_DecodeBlockRaw(benchmark::State& state) {
    auto packets = datagrams(2048);
    auto decoder = uvo::audio::audio_decoder_new(uvo::audio::AudioDecoderConfig{1, 48000, false, 2});
    std::vector<float> out(kBlock);
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the 2048 ready-made packets: iteration 2048 wraps back to packet 0.
        auto pushed = uvo::audio::audio_decoder_push(decoder, packets[i++ % packets.size()]);
        auto popped = uvo::audio::audio_decoder_pop(decoder, out);
        benchmark::DoNotOptimize(pushed);
        benchmark::DoNotOptimize(popped);
    }
}
BENCHMARK(BM_DecodeBlockRaw);

void BM_DecodeBlockPython(benchmark::State& state) {
    Python& py = python();
    auto packets = datagrams(2048);
    std::vector<PyObject*> bytes;
    // The bytes objects are built before timing starts and released after the loop, so the loop
    // does not pay for converting the vectors.
    for (const auto& p : packets)
        bytes.push_back(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()),
                                                  static_cast<Py_ssize_t>(p.size())));
    size_t i = 0;
    for (auto _ : state) {
        Py_DECREF(Python::call(py.decoder, py.push, bytes[i++ % bytes.size()]));
        // pop is asked for kBlock samples, one 20 ms block, matching the raw loop's output buffer.
        PyObject* r = Python::call(py.decoder, py.pop, py.num_samples);
        benchmark::DoNotOptimize(r);
        Py_DECREF(r);
    }
    for (PyObject* b : bytes) Py_DECREF(b);
}
BENCHMARK(BM_DecodeBlockPython);

}  // namespace

BENCHMARK_MAIN();

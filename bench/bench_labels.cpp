// Label preparation as the station runs it (validate, render, preview, encode), its parts, and
// poppler's own pdftoppm rendering the same page at the same size as the reference.

#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using namespace pellix::printing;

const std::vector<std::string> kAcceptedLabels = {
    "accept/veeqo_asendia_test_label.pdf",
    "accept/smart-dato_labelary_label.pdf",
    "accept/DanRVP_php-zpl-to-pdf_test.pdf",
};

std::string labelPath(const std::string& name) {
    return std::string(PELLIX_LABELS_DIR) + "/" + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

LabelImage prepare(const Bytes& pdf) {
    pellix::platform::PopplerPdfEngine engine;
    pellix::platform::QtPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

LabelImage calibration(bool fourBySix) {
    pellix::platform::QtLabelCanvasFactory canvases;
    pellix::platform::QtPngEncoder png;
    return drawCalibrationLabel(fourBySix, canvases, png);
}

// What the station does for "preparePDF" then "print": validate, render, preview, encode.
void prepareAndEncode(benchmark::State& state, const std::string& name) {
    const Bytes pdf = readFile(labelPath(name));
    for (auto _ : state) {
        const Bytes stream = encodeTspl(prepare(pdf));
        benchmark::DoNotOptimize(stream.data());
    }
}

// The rendering alone: open the document and draw page 0 at the label's dot size. Its figure
// depends much on whether the allocator hands back fresh pages for the 4 MB buffers (page faults)
// or recycled ones; run with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456 to see the
// second case.
void renderOnly(benchmark::State& state, const std::string& name) {
    const Bytes pdf = readFile(labelPath(name));
    const LabelImage label = prepare(pdf);
    pellix::platform::PopplerPdfEngine engine;
    for (auto _ : state) {
        const RenderedPage page =
            engine.open(pdf)->renderFirstPage(label.widthDots, label.heightDots);
        benchmark::DoNotOptimize(page.pixels.data());
    }
}

void run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments[0] + " failed");
    }
}

// The reference: poppler's own command-line renderer at the same size, as a process of its own
// (its start-up is part of the figure), writing PNG (like our preview) or PGM/PPM (raw).
// With `tiny`, the page is drawn at 8 × 12 pixels: what remains is pdftoppm's start-up and
// parsing, to be subtracted when comparing rasterisers.
void pdftoppm(benchmark::State& state, const std::string& name, bool png, bool tiny = false) {
    LabelImage label = prepare(readFile(labelPath(name)));
    if (tiny) {
        label.widthDots = 8;
        label.heightDots = 12;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "pellix-bench";
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments = {"pdftoppm",    "-f",
                                          "1",           "-singlefile",
                                          "-scale-to-x", std::to_string(label.widthDots),
                                          "-scale-to-y", std::to_string(label.heightDots)};
    if (png) {
        arguments.push_back("-png");
    }
    arguments.push_back(labelPath(name));
    arguments.push_back((folder / "reference").string());
    for (auto _ : state) {
        run(arguments);
    }
    std::filesystem::remove_all(folder);
}

void calibrationAndEncode(benchmark::State& state) {
    for (auto _ : state) {
        const Bytes stream = encodeTspl(calibration(state.range(0) != 0));
        benchmark::DoNotOptimize(stream.data());
    }
}

void previewOnly(benchmark::State& state, const std::string& name) {
    LabelImage label = name.empty() ? calibration(true) : prepare(readFile(labelPath(name)));
    pellix::platform::QtPngEncoder png;
    for (auto _ : state) {
        encodePreview(label, png);
        benchmark::DoNotOptimize(label.preview.data());
    }
    state.counters["bytes"] = static_cast<double>(label.preview.size());
}

void tsplOnly(benchmark::State& state, const std::string& name) {
    const LabelImage label = prepare(readFile(labelPath(name)));
    for (auto _ : state) {
        const Bytes stream = encodeTspl(label);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(label.pixels.size()));
}

void tsplDecode(benchmark::State& state, const std::string& name) {
    const Bytes stream = encodeTspl(prepare(readFile(labelPath(name))));
    for (auto _ : state) {
        const std::vector<DecodedLabel> labels = decodeTspl(stream);
        benchmark::DoNotOptimize(labels.data());
    }
}

std::string shortName(const std::string& name) {
    return std::filesystem::path(name).stem().string();
}

void registerAll() {
    for (const std::string& name : kAcceptedLabels) {
        const std::string label = shortName(name);
        benchmark::RegisterBenchmark(("PrepareAndEncode/" + label).c_str(), prepareAndEncode, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("RenderOnly/" + label).c_str(), renderOnly, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("PdftoppmPng/" + label).c_str(), pdftoppm, name, true, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("PdftoppmRaw/" + label).c_str(), pdftoppm, name, false, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("PdftoppmStartup/" + label).c_str(), pdftoppm, name, false,
                                     true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("CalibrationAndEncode", calibrationAndEncode)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("EncodePreview/calibration-4x6", previewOnly, std::string())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EncodePreview/veeqo_asendia_test_label", previewOnly,
                                 kAcceptedLabels[0])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EncodeTspl/veeqo_asendia_test_label", tsplOnly,
                                 kAcceptedLabels[0])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DecodeTspl/veeqo_asendia_test_label", tsplDecode,
                                 kAcceptedLabels[0])
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    // The calibration label's font needs a Qt GUI application; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

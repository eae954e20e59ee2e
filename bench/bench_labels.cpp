// Label preparation as the station runs it (validate, render, preview, encode), its parts, and two
// references measured in the same run on the same page at the same dot size:
// - poppler's own `pdftoppm -mono -singlefile` as a process (its start-up is part of the figure),
//   beside `pellix-label encode` as a process, each on its own and run alternately (ProcessRatio);
// - poppler-cpp's bare render of the page to 8-bit grey in-process: the floor for our in-process
//   work, which also opens the document, checks it, previews and encodes.
//
// Memory. A label passes through buffers of up to 4 MB. How much they cost depends on whether the
// allocator hands back pages it already holds or fresh pages from the kernel, which fault on first
// touch; glibc decides that by its mmap threshold, which it raises on its own as large blocks are
// freed, so a figure taken without fixing it depends on what ran before. Each in-process benchmark
// therefore runs twice, with the threshold fixed by mallopt():
// - "recycled": M_MMAP_THRESHOLD and M_TRIM_THRESHOLD at 1 GiB: every buffer comes from the heap
//   and goes back to it, so after the first iteration the same pages serve again (a station that
//   has printed a few labels);
// - "fresh": M_MMAP_THRESHOLD at 64 KiB: every buffer above it is mapped from the kernel when
//   allocated and unmapped when freed, so each iteration touches fresh pages (a station whose
//   memory was handed back between labels, or a process started for one label).
// The counter "minflt" is the minor page faults per iteration (getrusage), which shows which case
// ran. The benchmarks of single steps (preview, TSPL) run with recycled memory, so their figures do
// not depend on which benchmark ran before them.

#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#include <QGuiApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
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
    pellix::platform::ZlibPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

LabelImage calibration(bool fourBySix) {
    pellix::platform::QtLabelCanvasFactory canvases;
    pellix::platform::ZlibPngEncoder png;
    return drawCalibrationLabel(fourBySix, canvases, png);
}

enum class Memory { recycled, fresh };

const char* memoryName(Memory memory) {
    return memory == Memory::recycled ? "recycled" : "fresh";
}

// Fixes glibc's thresholds for the benchmark's lifetime (see the top of the file), then puts back
// values that let the next benchmark start from the same state.
class MemoryMode {
public:
    explicit MemoryMode(Memory memory) {
        malloc_trim(0);
        if (memory == Memory::recycled) {
            mallopt(M_MMAP_THRESHOLD, 1 << 30);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        } else {
            mallopt(M_MMAP_THRESHOLD, 64 * 1024);
            mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        }
    }
    ~MemoryMode() {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
    MemoryMode(const MemoryMode&) = delete;
    MemoryMode& operator=(const MemoryMode&) = delete;
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Runs `body` once per iteration and records the page faults per iteration.
template <typename Body> void measured(benchmark::State& state, Body&& body) {
    body(); // the first run loads fonts and fills caches: not part of any label's cost
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        body();
    }
    state.counters["minflt"] = benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore),
                                                  benchmark::Counter::kAvgIterations);
}

// What the station does for "preparePDF" then "print": validate, render, preview, encode.
void prepareAndEncode(benchmark::State& state, const std::string& name, Memory memory) {
    const Bytes pdf = readFile(labelPath(name));
    const MemoryMode mode(memory);
    measured(state, [&] {
        const Bytes stream = encodeTspl(prepare(pdf));
        benchmark::DoNotOptimize(stream.data());
    });
}

// The floor: poppler-cpp opens the document and renders page 0 to 8-bit grey at the label's dot
// size, as a program that wanted nothing but the grey bitmap would.
void popplerGreyRender(benchmark::State& state, const std::string& name, Memory memory) {
    const Bytes pdf = readFile(labelPath(name));
    const LabelImage label = prepare(pdf);
    const MemoryMode mode(memory);
    measured(state, [&] {
        poppler::byte_array data(pdf.begin(), pdf.end());
        const std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
        const std::unique_ptr<poppler::page> page(document->create_page(0));
        const poppler::rectf crop = page->page_rect(poppler::crop_box);
        poppler::page_renderer renderer;
        renderer.set_paper_color(0xFFFFFFFF);
        renderer.set_image_format(poppler::image::format_gray8);
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        const poppler::image image = renderer.render_page(
            page.get(), label.widthDots * 72.0 / crop.width(),
            label.heightDots * 72.0 / crop.height(), 0, 0, label.widthDots, label.heightDots);
        benchmark::DoNotOptimize(image.const_data());
    });
}

// Our engine's render alone (open, draw page 0 at the label's size).
void renderOnly(benchmark::State& state, const std::string& name, Memory memory) {
    const Bytes pdf = readFile(labelPath(name));
    const LabelImage label = prepare(pdf);
    pellix::platform::PopplerPdfEngine engine;
    const MemoryMode mode(memory);
    measured(state, [&] {
        const RenderedPage page =
            engine.open(pdf)->renderFirstPage(label.widthDots, label.heightDots);
        benchmark::DoNotOptimize(page.pixels.data());
    });
}

void run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments[0] + " failed");
    }
}

std::filesystem::path scratchFolder() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pellix-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// The reference: poppler's own command-line renderer at the same size, 1-bit output, as a process
// of its own. With `tiny`, the page is drawn at 8 × 12 pixels: what remains is pdftoppm's start-up
// and parsing.
void pdftoppmMono(benchmark::State& state, const std::string& name, bool tiny) {
    const LabelImage label = prepare(readFile(labelPath(name)));
    const std::filesystem::path folder = scratchFolder();
    const std::vector<std::string> arguments = {"pdftoppm",
                                                "-f",
                                                "1",
                                                "-singlefile",
                                                "-mono",
                                                "-scale-to-x",
                                                std::to_string(tiny ? 8 : label.widthDots),
                                                "-scale-to-y",
                                                std::to_string(tiny ? 12 : label.heightDots),
                                                labelPath(name),
                                                (folder / "reference").string()};
    for (auto _ : state) {
        run(arguments);
    }
    std::filesystem::remove_all(folder);
}

// The station's command-line tool writing the TSPL job of the same label, as a process.
void pellixLabelEncode(benchmark::State& state, const std::string& name) {
    const std::filesystem::path folder = scratchFolder();
    const std::vector<std::string> arguments = {PELLIX_LABEL_TOOL, "encode", labelPath(name), "-o",
                                                (folder / "label.tspl").string()};
    for (auto _ : state) {
        run(arguments);
    }
    std::filesystem::remove_all(folder);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The two programs side by side, as a person compares them: whole processes run alternately, so
// both meet the same machine, `pdftoppm -mono -r 203 -singlefile` against `pellix-label encode` on
// the same file, median against median. The counters give both medians and their ratio.
void processRatio(benchmark::State& state, const std::string& name) {
    const std::filesystem::path folder = scratchFolder();
    const std::vector<std::string> reference = {"pdftoppm",
                                                "-mono",
                                                "-r",
                                                "203",
                                                "-singlefile",
                                                labelPath(name),
                                                (folder / "reference").string()};
    const std::vector<std::string> ours = {PELLIX_LABEL_TOOL, "encode", labelPath(name), "-o",
                                           (folder / "label.tspl").string()};
    run(reference); // both programs and the file in the page cache
    run(ours);
    std::vector<double> referenceSeconds;
    std::vector<double> ourSeconds;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run(reference);
        referenceSeconds.push_back(secondsSince(start));
        start = std::chrono::steady_clock::now();
        run(ours);
        ourSeconds.push_back(secondsSince(start));
    }
    std::filesystem::remove_all(folder);
    state.counters["pdftoppm_ms"] = median(referenceSeconds) * 1000;
    state.counters["pellix_ms"] = median(ourSeconds) * 1000;
    state.counters["ratio"] = median(ourSeconds) / median(referenceSeconds);
}

void calibrationAndEncode(benchmark::State& state) {
    const MemoryMode mode(Memory::recycled);
    for (auto _ : state) {
        const Bytes stream = encodeTspl(calibration(state.range(0) != 0));
        benchmark::DoNotOptimize(stream.data());
    }
}

void previewOnly(benchmark::State& state, const std::string& name) {
    LabelImage label = name.empty() ? calibration(true) : prepare(readFile(labelPath(name)));
    pellix::platform::ZlibPngEncoder png;
    const MemoryMode mode(Memory::recycled);
    for (auto _ : state) {
        encodePreview(label, png);
        benchmark::DoNotOptimize(label.preview.data());
    }
    state.counters["bytes"] = static_cast<double>(label.preview.size());
}

// With `fourBytes`, the label is widened to four bytes per dot first, as a colour label is held.
void tsplOnly(benchmark::State& state, const std::string& name, bool fourBytes) {
    LabelImage label = prepare(readFile(labelPath(name)));
    if (fourBytes) {
        label.pixels = bgraPixels(label);
        label.format = PixelFormat::bgra;
    }
    const MemoryMode mode(Memory::recycled);
    for (auto _ : state) {
        const Bytes stream = encodeTspl(label);
        benchmark::DoNotOptimize(stream.data());
    }
    state.counters["dots"] = static_cast<double>(label.widthDots) * label.heightDots;
}

void tsplDecode(benchmark::State& state, const std::string& name) {
    const Bytes stream = encodeTspl(prepare(readFile(labelPath(name))));
    const MemoryMode mode(Memory::recycled);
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
        for (const Memory memory : {Memory::recycled, Memory::fresh}) {
            const std::string suffix = label + "/" + memoryName(memory);
            benchmark::RegisterBenchmark(("PrepareAndEncode/" + suffix).c_str(), prepareAndEncode,
                                         name, memory)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("PopplerGreyRender/" + suffix).c_str(), popplerGreyRender,
                                         name, memory)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("RenderOnly/" + suffix).c_str(), renderOnly, name, memory)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("PdftoppmMono/" + label).c_str(), pdftoppmMono, name, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("PellixLabelEncode/" + label).c_str(), pellixLabelEncode,
                                     name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("PdftoppmStartup/" + label).c_str(), pdftoppmMono, name, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("ProcessRatio/" + label).c_str(), processRatio, name)
            ->Iterations(15)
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
    for (const std::string& name : kAcceptedLabels) {
        benchmark::RegisterBenchmark(("EncodePreview/" + shortName(name)).c_str(), previewOnly,
                                     name)
            ->Unit(benchmark::kMillisecond);
    }
    // 832 × 1200 dots.
    benchmark::RegisterBenchmark("EncodeTspl/veeqo_asendia_test_label", tsplOnly,
                                 kAcceptedLabels[0], false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EncodeTspl/veeqo_asendia_test_label/four-bytes", tsplOnly,
                                 kAcceptedLabels[0], true)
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

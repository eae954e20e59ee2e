// pellix-label: the station's label checks, rendering and TSPL encoding from the command line.
//
// Built twice. pellix-label itself links no Qt: loading Qt's GUI libraries costs a process more
// than preparing a label, and check, render and encode need none of it. It hands calibration
// (whose fonts need a Qt GUI application) and decode (written with Qt's PNG writer) to
// pellix-label-qt, installed beside it, which runs every command.

#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#if PELLIX_LABEL_WITH_QT
#include "pellix_print/platform/linux/qt_label_canvas.h"
#endif
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#if PELLIX_LABEL_WITH_QT
#include <QGuiApplication>
#include <QImage>
#include <QString>
#else
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>
#endif
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pellix::printing;

// Exit codes.
constexpr int kAccepted = 0; // accepted, or the output was written
constexpr int kRefused = 1;  // the station would refuse this input; the reason is printed
constexpr int kUsage = 2;    // the command line is wrong
constexpr int kFailed = 3;   // a file could not be read or written

constexpr const char* kUsageText = R"(Usage:
  pellix-label check FILE.pdf
  pellix-label render FILE.pdf -o PREVIEW.png
  pellix-label encode FILE.pdf -o LABEL.tspl
  pellix-label calibration [--paper 4x6|100x150] -o FILE.png|FILE.tspl
  pellix-label decode FILE.tspl -o LABEL.png
  pellix-label --help

Checks, renders and encodes shipping labels exactly as the Pellix Print station does.

  check        says whether the station accepts the PDF, or prints its refusal text; for an
               accepted PDF, also each font drawn with another face than its own (neither
               embedded nor one of the 14 standard fonts) and the face that draws it
  render       writes the station's preview of the PDF (PNG, one pixel per printer dot)
  encode       writes the TSPL job the station would send to the printer
  calibration  draws the calibration label (100x150 unless --paper 4x6) as a preview PNG or
               as its TSPL job, chosen by the output's extension
  decode       reads a TSPL job and writes the printed label as a black-and-white PNG; a job
               with several labels gives LABEL.png, LABEL-2.png, ...

Exit codes: 0 accepted or written, 1 refused by the station (reason on standard output),
2 usage error, 3 a file could not be read or written.
)";

struct CommandLine {
    std::string command;
    std::string input;
    std::string output;
    std::string paper = "100x150";
};

// A message made of a fixed text and a value, appended piece by piece: GCC 12 at -O3 misreads
// "literal" + std::string as overlapping.
std::string joined(const char* text, const std::string& value, const char* end = "") {
    std::string message = text;
    message += value;
    message += end;
    return message;
}

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

CommandLine parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        throw UsageError("no command given");
    }
    CommandLine line;
    line.command = arguments[0];
    const bool known = line.command == "check" || line.command == "render" ||
                       line.command == "encode" || line.command == "calibration" ||
                       line.command == "decode";
    if (!known) {
        throw UsageError(joined("unknown command \"", line.command, "\""));
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-o" || argument == "--output" || argument == "--paper") {
            if (i + 1 == arguments.size()) {
                throw UsageError(argument + " needs a value");
            }
            (argument == "--paper" ? line.paper : line.output) = arguments[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            throw UsageError(joined("unknown option \"", argument, "\""));
        } else if (line.input.empty() && line.command != "calibration") {
            line.input = argument;
        } else {
            throw UsageError(joined("unexpected argument \"", argument, "\""));
        }
    }
    if (line.command != "calibration" && line.input.empty()) {
        throw UsageError(line.command + " needs an input file");
    }
    if (line.command != "check" && line.output.empty()) {
        throw UsageError(line.command + " needs -o OUTPUT");
    }
    if (line.command == "check" && !line.output.empty()) {
        throw UsageError("check writes no file");
    }
    if (line.paper != "4x6" && line.paper != "100x150") {
        throw UsageError("--paper is 4x6 or 100x150");
    }
    if (line.command == "calibration" && !endsWith(line.output, ".png") &&
        !endsWith(line.output, ".tspl")) {
        throw UsageError("calibration writes FILE.png or FILE.tspl");
    }
    return line;
}

// Reads at most one byte more than the station takes, so an oversized file is refused as the
// station refuses it without being loaded whole.
Bytes readInput(const std::string& path, std::uint64_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw FileError(joined("cannot read ", path));
    }
    Bytes bytes;
    std::vector<char> chunk(1 << 16);
    while (bytes.size() <= limit && file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + file.gcount());
    }
    if (file.bad()) {
        throw FileError(joined("cannot read ", path));
    }
    if (bytes.size() > limit + 1) {
        bytes.resize(limit + 1);
    }
    return bytes;
}

void writeOutput(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        throw FileError(joined("cannot write ", path));
    }
}

std::string describe(const LabelImage& image) {
    std::ostringstream text;
    text << image.widthMM << " x " << image.heightMM << " mm, " << image.widthDots << " x "
         << image.heightDots << " dots";
    return text.str();
}

// The station's preparation of the PDF; the preview is drawn only for a command that writes it.
LabelImage prepare(const Bytes& pdf, bool withPreview) {
    pellix::platform::PopplerPdfEngine engine;
    if (!withPreview) {
        return renderPdfLabel(pdf, engine);
    }
    pellix::platform::ZlibPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

// The fonts of an accepted label that print with another face than their own, so a person can
// tell why it looks different from the author's; the label prints all the same.
void describeSubstitutedFonts(const Bytes& pdf) {
    pellix::platform::PopplerPdfEngine engine;
    for (const pellix::platform::SubstitutedFont& font : engine.substitutedFonts(pdf)) {
        std::cout << "substituted font: " << (font.name.empty() ? "(unnamed)" : font.name);
        if (font.face.empty()) {
            std::cout << ", no face found: its text is not drawn\n";
        } else {
            std::cout << ", drawn with " << font.face << " (" << font.file << ")\n";
        }
    }
}

#if PELLIX_LABEL_WITH_QT
std::string numberedPath(const std::string& path, std::size_t index) {
    if (index == 0) {
        return path;
    }
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const std::string suffix = joined("-", std::to_string(index + 1));
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + suffix;
    }
    return path.substr(0, dot) + suffix + path.substr(dot);
}
#endif

int run(const CommandLine& line) {
    if (line.command == "check") {
        const Bytes pdf = readInput(line.input, kMaximumDocumentBytes);
        const LabelImage image = prepare(pdf, false);
        std::cout << "accepted: " << describe(image) << "\n";
        describeSubstitutedFonts(pdf);
    } else if (line.command == "render") {
        const LabelImage image = prepare(readInput(line.input, kMaximumDocumentBytes), true);
        writeOutput(line.output, image.preview);
        std::cout << "preview written: " << describe(image) << "\n";
    } else if (line.command == "encode") {
        const Bytes stream =
            encodeTspl(prepare(readInput(line.input, kMaximumDocumentBytes), false));
        writeOutput(line.output, stream);
        std::cout << "TSPL job written: " << stream.size() << " bytes\n";
    }
#if PELLIX_LABEL_WITH_QT
    else if (line.command == "calibration") {
        pellix::platform::QtLabelCanvasFactory canvases;
        pellix::platform::ZlibPngEncoder png;
        const LabelImage image = drawCalibrationLabel(line.paper == "4x6", canvases, png);
        writeOutput(line.output,
                    endsWith(line.output, ".tspl") ? encodeTspl(image) : image.preview);
        std::cout << "calibration label written: " << describe(image) << "\n";
    } else if (line.command == "decode") {
        const std::vector<DecodedLabel> labels =
            decodeTspl(readInput(line.input, std::uint64_t{1} << 30));
        if (labels.empty()) {
            std::cout << "refused: the job prints no label\n";
            return kRefused;
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const DecodedLabel& label = labels[i];
            const QImage image(label.dots.data(), label.widthDots, label.heightDots,
                               label.widthDots, QImage::Format_Grayscale8);
            const std::string path = numberedPath(line.output, i);
            if (!image.save(QString::fromStdString(path), "PNG")) {
                throw FileError(joined("cannot write ", path));
            }
            std::cout << "label " << i + 1 << " written to " << path << ": " << label.widthMM
                      << " x " << label.heightMM << " mm, " << label.widthDots << " x "
                      << label.heightDots << " dots, PRINT " << label.sets << "," << label.copies
                      << "\n";
        }
    }
#endif
    return kAccepted;
}

#if !PELLIX_LABEL_WITH_QT
// Replaces this process with pellix-label-qt from the same folder, given the same arguments.
int runQtHelper(char** argv) {
    std::string self(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        std::cerr << "pellix-label: cannot find its own folder\n";
        return kFailed;
    }
    self.resize(static_cast<std::size_t>(length));
    const std::string helper = self.substr(0, self.rfind('/') + 1) + "pellix-label-qt";
    execv(helper.c_str(), argv);
    std::cerr << "pellix-label: cannot start " << helper << ": " << std::strerror(errno) << "\n";
    return kFailed;
}
#endif

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << kUsageText;
        return kAccepted;
    }
    CommandLine line;
    try {
        line = parse(arguments);
    } catch (const UsageError& error) {
        std::cerr << "pellix-label: " << error.what() << "\n\n" << kUsageText;
        return kUsage;
    }
#if PELLIX_LABEL_WITH_QT
    // The calibration label's fonts need a Qt GUI application; no window is ever shown. Nothing
    // else does, and starting one costs more than preparing a label.
    std::optional<QGuiApplication> application;
    int qtArgc = 1;
    if (line.command == "calibration") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        application.emplace(qtArgc, argv);
    }
#else
    if (line.command == "calibration" || line.command == "decode") {
        return runQtHelper(argv);
    }
#endif
    try {
        return run(line);
    } catch (const LabelError& error) {
        // The station's own text, exactly as the operator would see it.
        std::cout << error.what() << "\n";
        return kRefused;
    } catch (const PlatformFailure& error) {
        // The station answers this as a platform failure followed by the same description.
        std::cout << error.code().message() << "\n";
        return kRefused;
    } catch (const TsplError& error) {
        std::cout << "refused: " << error.what() << "\n";
        return kRefused;
    } catch (const FileError& error) {
        std::cerr << "pellix-label: " << error.what() << "\n";
        return kFailed;
    }
}

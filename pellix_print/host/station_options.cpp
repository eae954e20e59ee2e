/*
 * Reads the station's command line with QCommandLineParser into StationOptions, and answers an
 * exit code when the program should end at once: 0 after printing help, 2 after a parse error or a
 * second link. answerHelp scans the raw arguments for a help request and sends it through the same
 * parser, so there is one help text. handOverLink picks out the link that a second start passes
 * on.
 */
#include "pellix_print/host/station_options.h"

#include <QCommandLineParser>
#include <cstdio>

namespace pellix::host {

namespace {

// A function-local static, so every parse shares the one option object, built on first use.
const QCommandLineOption& helpOption() {
    static const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show these options and end."));
    return help;
}

void printHelp(const QCommandLineParser& parser) {
    // Qt names the program by the file it was started from, or by a placeholder before the
    // application object exists: the usage line names the installed command instead.
    QString text = parser.helpText();
    // Example: "Usage: /opt/x/pellix-print [options] [link]" becomes "Usage: pellix-print
    // [options] [link]". indexOf answers -1 when the marker is missing, and the text is then
    // printed unchanged.
    const qsizetype options = text.indexOf(QLatin1String(" [options]"));
    if (text.startsWith(QLatin1String("Usage: ")) && options > 0) {
        text.replace(0, options, QStringLiteral("Usage: pellix-print"));
    }
    std::fputs(qUtf8Printable(text), stdout);
    std::fputs("\nUpdate helper mode: pellix-print --pellix-update ... (started by the station "
               "itself).\n",
               stdout);
}

} // namespace

std::optional<int> answerHelp(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        // "--" ends the options, so a "-h" after it is a plain argument and asks for no help.
        if (argument == QLatin1String("--")) {
            break;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            // Parsing "--help" alone prints the help even when other arguments would fail to
            // parse, and always answers 0. The filled options are thrown away.
            StationOptions ignored;
            return parseStationOptions({QStringLiteral("--help")}, ignored);
        }
    }
    return std::nullopt;
}

QString handOverLink(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        // Matches "PellixPrint:..." as well; only the first such argument is returned, and any
        // later ones are ignored.
        if (argument.startsWith(QLatin1String("pellixprint:"), Qt::CaseInsensitive)) {
            return argument;
        }
    }
    return {};
}

std::optional<int> parseStationOptions(const QStringList& arguments, StationOptions& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Pellix Print: the print station for shipping labels. It polls the Pellix instances it\n"
        "is paired with and prints each queued label once on the attached MUNBYN label printer.\n"
        "A second start hands its pellixprint: link to the running station and ends."));
    const QCommandLineOption& help = helpOption();
    const QCommandLineOption virtualPrinter(
        QStringLiteral("virtual-printer"),
        QStringLiteral("Print on the virtual label printer instead of USB printers; each label is "
                       "written into DIR as a PNG picture with its TSPL stream (demo and tests)."),
        QStringLiteral("DIR"));
    const QCommandLineOption trustCa(
        QStringLiteral("trust-ca"),
        QStringLiteral("Also trust the certificate authorities of this PEM file, such as the "
                       "simulated instance's (demo and tests; never needed for a real instance)."),
        QStringLiteral("FILE"));
    const QCommandLineOption storeService(
        QStringLiteral("secure-store-service"),
        QStringLiteral("Keep the saved connections under this Secret Service name (tests)."),
        QStringLiteral("NAME"));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Draw the window once into this PNG file, then end (support)."),
        QStringLiteral("FILE"));
    parser.addOptions({help, virtualPrinter, trustCa, storeService, screenshot});
    parser.addPositionalArgument(QStringLiteral("link"),
                                 QStringLiteral("A pellixprint://connect link to pair with."),
                                 QStringLiteral("[link]"));

    // parse() takes the first element as the program name, so one is put in front; without it the
    // first real argument would be lost.
    QStringList withProgram = arguments;
    withProgram.prepend(QStringLiteral("pellix-print"));
    if (!parser.parse(withProgram)) {
        std::fprintf(stderr, "pellix-print: %s\n", qUtf8Printable(parser.errorText()));
        return 2;
    }
    // Help is checked only after a successful parse, so an unknown option next to --help still
    // exits with 2.
    if (parser.isSet(help)) {
        printHelp(parser);
        return 0;
    }
    // The parser accepts any number of positional arguments, so the limit of one link is enforced
    // here.
    if (parser.positionalArguments().size() > 1) {
        std::fprintf(stderr, "pellix-print: at most one link may be given.\n");
        return 2;
    }
    // Missing values read as empty texts; value(0) is empty when no link was given.
    options.link = parser.positionalArguments().value(0);
    options.virtualPrinterDir = parser.value(virtualPrinter);
    options.trustCaFile = parser.value(trustCa);
    options.secureStoreService = parser.value(storeService);
    options.screenshotFile = parser.value(screenshot);
    return std::nullopt;
}

} // namespace pellix::host

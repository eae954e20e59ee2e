/*
 * Drives the Linux PDF picker under a real Qt event loop. Each test calls showPdfPicker, finds the
 * visible QFileDialog it opened among the top-level widgets, then accepts, rejects or mis-selects
 * it and waits for the callback, which arrives later. The fixture shows a main window and writes a
 * small file with a non-ASCII name into a temporary folder. It counts callback calls in answers
 * and keeps the last path in chosen, so each test can check that the picker answers once, with the
 * UTF-8 path or with an empty text on cancel.
 */
#include "pellix_print/platform/linux/pdf_picker.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace pellix::platform {
namespace {

// Returns the first visible file dialog among the top-level widgets, or null; hidden dialogs are
// skipped.
QFileDialog* openPicker() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

class PdfPickerTest : public ::testing::Test {
protected:
    // The window is shown before any picker opens so the dialog can be made transient to it; the
    // file holds only a PDF header line, which is enough for an existing-file dialog to accept it.
    PdfPickerTest() {
        mainWindow.resize(400, 300);
        mainWindow.show();
        pdf = temp.path() / "étiquette 12.pdf";
        std::ofstream(pdf) << "%PDF-1.4\n";
    }

    // Shows the picker and answers the dialog it opened.
    QFileDialog* show() {
        // The callback runs later from the event loop, so answers stays 0 until the dialog ends.
        EXPECT_TRUE(showPdfPicker(&mainWindow, [this](std::string path) {
            ++answers;
            chosen = std::move(path);
        }));
        QFileDialog* dialog = openPicker();
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    test::TempDir temp;
    std::filesystem::path pdf;
    QWindow mainWindow;
    int answers = 0;
    std::optional<std::string> chosen;
};

TEST_F(PdfPickerTest, OffersExistingPdfFilesModalToTheMainWindow) {
    QFileDialog* dialog = show();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Étiquette PDF (*.pdf)")});
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), &mainWindow);
    // It returned at once: nothing is answered before the user acts.
    EXPECT_EQ(answers, 0);

    // A non-ASCII path arrives intact, as UTF-8.
    dialog->setDirectory(QString::fromStdString(temp.path().string()));
    dialog->selectFile(QString::fromStdString(pdf.string()));
    // Calling accept as a slot runs the dialog's own check of the selected file, as a user's click
    // would.
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(test::waitUntil([&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, pdf.string());
}

TEST_F(PdfPickerTest, WithoutAMainWindowItIsModalToTheWholeApplication) {
    ASSERT_TRUE(showPdfPicker(nullptr, [this](std::string path) {
        ++answers;
        chosen = std::move(path);
    }));
    // QPointer turns null if the dialog is deleted, so later checks never touch a freed dialog.
    QPointer<QFileDialog> dialog = openPicker();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->modality(), Qt::ApplicationModal);
    dialog->reject();
    ASSERT_TRUE(test::waitUntil([&] { return answers > 0; }));
    EXPECT_EQ(chosen, std::string());
}

TEST_F(PdfPickerTest, CancellingAnswersTheEmptyPath) {
    QPointer<QFileDialog> dialog = show();
    ASSERT_TRUE(dialog);
    dialog->reject();
    ASSERT_TRUE(test::waitUntil([&] { return answers > 0; }));
    EXPECT_EQ(chosen, std::string());
    // After answering, the dialog is deleted, which shows as the QPointer going null.
    EXPECT_TRUE(test::waitUntil([&] { return dialog.isNull(); })); // gone with its window
}

TEST_F(PdfPickerTest, AFileThatDoesNotExistDoesNotEndTheDialog) {
    QFileDialog* dialog = show();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(QString::fromStdString(temp.path().string()));
    dialog->selectFile(QString::fromStdString((temp.path() / "absent.pdf").string()));
    // The dialog says so in a message box of its own, which the user closes.
    bool warned = false;
    // The warning box runs its own event loop inside accept, so only a timer firing there can
    // close it; closer polls every 20 ms and notes that it saw a box.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                warned = true;
                box->close();
            }
        }
    });
    closer.start(20);
    QMetaObject::invokeMethod(dialog, "accept");
    closer.stop();
    // Lets pending events run so that any answer the failed accept might have posted would arrive
    // before answers is checked.
    test::settle();
    EXPECT_TRUE(warned);
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(dialog->isVisible());
    dialog->reject();
    ASSERT_TRUE(test::waitUntil([&] { return answers > 0; }));
    EXPECT_EQ(chosen, std::string());
}

} // namespace
} // namespace pellix::platform

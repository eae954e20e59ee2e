#include "pellix_print/platform/linux/pdf_picker.h"

#include <QApplication>
#include <QFileDialog>
#include <QWindow>

namespace pellix::platform {

bool showPdfPicker(QWindow* parent, std::function<void(std::string path)> chosen) {
    // Qt's file dialog is a widget: it needs a widget application.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !chosen) {
        return false;
    }
    auto* dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("Étiquette PDF (*.pdf)"));
    dialog->setObjectName(QStringLiteral("pellixPdfPicker"));
    if (parent != nullptr) {
        // Modal to the main window (a QML window, not a widget): the dialog's window becomes
        // the main window's transient child.
        dialog->winId();
        if (QWindow* handle = dialog->windowHandle()) {
            handle->setTransientParent(parent);
        }
        dialog->setWindowModality(Qt::WindowModal);
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, chosen = std::move(chosen)](int result) {
                         std::string path;
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty()) {
                             path = files.first().toStdString();
                         }
                         chosen(path);
                     });
    // show(), not open(): open() would turn the modality chosen above into window-modal, which
    // blocks nothing when there is no main window.
    dialog->show();
    if (!dialog->isVisible()) {
        delete dialog; // never shown: nobody is called back
        return false;
    }
    return true;
}

} // namespace pellix::platform

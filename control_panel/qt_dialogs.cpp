/*
 * Shows questions and notices as modal message boxes and turns the pressed button into an answer.
 * A call returns only once its box is closed, while Qt's event loop keeps running inside it, so
 * timers and repaints go on before the caller continues. It needs a QApplication and must run on
 * the UI thread.
 */
#include <QApplication>
#include <QMessageBox>

#include "control_panel/real_services.hpp"

namespace orvane::control_panel {
namespace {

class MessageBoxDialogs final : public Dialogs {
 public:
  Answer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
    // Cancel is the default button and also what Escape or closing the box gives, so a stray key
    // never answers yes.
    const auto b = QMessageBox::question(parent(), q(title), q(text),
                                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                         QMessageBox::Cancel);
    if (b == QMessageBox::Yes) return Answer::yes;
    if (b == QMessageBox::No) return Answer::no;
    return Answer::cancel;
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    return QMessageBox::question(parent(), q(title), q(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }
  void info(const std::string& title, const std::string& text) override {
    show(QMessageBox::Information, title, text);
  }
  void warning(const std::string& title, const std::string& text) override {
    show(QMessageBox::Warning, title, text);
  }
  void error(const std::string& title, const std::string& text) override { show(QMessageBox::Critical, title, text); }

 private:
  // Null while no window of the application is active; the box then opens without a parent.
  static QWidget* parent() { return QApplication::activeWindow(); }
  static QString q(const std::string& s) { return QString::fromStdString(s); }
  // Texts can hold what a peer sent (error texts): always plain text.
  static void show(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    QMessageBox box(icon, q(title), q(text), QMessageBox::Ok, parent());
    // The format has to be set before exec() shows the text, which is why the box is built by hand
    // here.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_message_box_dialogs() { return std::make_shared<MessageBoxDialogs>(); }

}  // namespace orvane::control_panel

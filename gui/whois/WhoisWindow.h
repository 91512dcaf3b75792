#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tw {

// The whois helper's window: an address field, the answer of the system's whois client as
// read-only, selectable text, and a status line that says what happened, including a missing
// client, a failure and a lookup that took too long.
class WhoisWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultTimeoutMs = 30000;
  // An answer beyond this is cut: whois answers are a few kilobytes, a server may send more.
  static constexpr qsizetype kMaxAnswerBytes = qsizetype{4} << 20;

  // `client`: the whois program, looked up on PATH at each lookup unless it is a path.
  explicit WhoisWindow(QString client = QStringLiteral("whois"), int timeoutMs = kDefaultTimeoutMs,
                       QWidget* parent = nullptr);
  ~WhoisWindow() override;

  // Asks the client about `address` (also shown in the address field). A text that is no
  // IPv4 address in dotted form is refused with a message, and nothing is run.
  void LookUp(const QString& address);
  [[nodiscard]] bool Running() const { return process_.state() != QProcess::NotRunning; }

  [[nodiscard]] QLineEdit* AddressField() const { return address_; }
  [[nodiscard]] QPushButton* LookUpButton() const { return lookUp_; }
  [[nodiscard]] QPlainTextEdit* Answer() const { return answer_; }
  [[nodiscard]] QLabel* Status() const { return status_; }

 signals:
  // A lookup ended: answered, failed or stopped.
  void lookUpEnded();

 private:
  void OnOutput();
  void OnErrorOutput();
  void OnFinished(int exitCode, QProcess::ExitStatus status);
  void OnStartFailed(QProcess::ProcessError error);
  void OnTimeout();
  void Stop();
  void End(const QString& status);

  QString client_;
  int timeoutMs_;
  QString asked_;
  QByteArray output_;
  QByteArray errors_;
  bool cut_ = false;
  bool timedOut_ = false;
  QProcess process_;
  QTimer timer_;
  QLineEdit* address_;
  QPushButton* lookUp_;
  QPlainTextEdit* answer_;
  QLabel* status_;
};

}  // namespace tw

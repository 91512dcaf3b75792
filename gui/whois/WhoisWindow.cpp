/*
 * Runs the system's whois client for one address at a time and shows its answer. LookUp checks and
 * normalises the typed text with WhoisAddress, finds the client, and starts it in process_
 * together with the timer. OnOutput and OnErrorOutput collect standard output and standard error
 * as they arrive, each capped at kMaxAnswerBytes. OnFinished decodes both, fills the answer pane
 * and picks the status message. Every path that ends a lookup (refused, failed to start or
 * finished) goes through End, and Running() keeps a second lookup from starting while the process
 * lives.
 */
#include "gui/whois/WhoisWindow.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "gui/whois/WhoisAddress.h"

namespace tw {
namespace {

// Longer texts typed or passed in are cut in messages, so the status line stays one line.
constexpr qsizetype kShownInputLength = 40;

// whois servers answer in UTF-8 or, some older ones, in Latin-1.
QString Decode(const QByteArray& bytes) {
  // UTF-8 is tried first. Latin-1 maps every byte to one character, so it cannot fail and serves
  // as the fallback for any byte sequence that is not valid UTF-8.
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) text = QString::fromLatin1(bytes);
  return text;
}

}  // namespace

// The widgets are built as children of this window, then the process and timer signals are wired.
// The Look up button and Enter in the address field both call LookUp with the field's text.
WhoisWindow::WhoisWindow(QString client, int timeoutMs, QWidget* parent)
    : QWidget(parent), client_(std::move(client)), timeoutMs_(timeoutMs) {
  setWindowTitle(QStringLiteral("Whois"));

  auto* label = new QLabel(QStringLiteral("&IP address:"), this);
  address_ = new QLineEdit(this);
  address_->setObjectName("address");
  address_->setPlaceholderText(QStringLiteral("192.0.2.1"));
  address_->setMaxLength(64);
  label->setBuddy(address_);
  lookUp_ = new QPushButton(QStringLiteral("&Look up"), this);
  lookUp_->setObjectName("lookUp");
  lookUp_->setDefault(true);

  answer_ = new QPlainTextEdit(this);
  answer_->setObjectName("answer");
  answer_->setReadOnly(true);
  answer_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // No wrapping and a fixed-width font keep the column layout of whois answers intact.
  answer_->setLineWrapMode(QPlainTextEdit::NoWrap);
  answer_->setUndoRedoEnabled(false);
  answer_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  status_ = new QLabel(QStringLiteral("Type an IPv4 address and choose Look up."), this);
  status_->setObjectName("status");
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* close = new QPushButton(QStringLiteral("&Close"), this);

  auto* top = new QHBoxLayout;
  top->addWidget(label);
  top->addWidget(address_, 1);
  top->addWidget(lookUp_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(status_, 1);
  bottom->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(answer_, 1);
  layout->addLayout(bottom);

  // Single-shot gives one timeout per lookup; LookUp starts it, and Stop, OnStartFailed and
  // OnFinished stop it.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &WhoisWindow::OnTimeout);
  connect(&process_, &QProcess::readyReadStandardOutput, this, &WhoisWindow::OnOutput);
  connect(&process_, &QProcess::readyReadStandardError, this, &WhoisWindow::OnErrorOutput);
  connect(&process_, &QProcess::finished, this, &WhoisWindow::OnFinished);
  connect(&process_, &QProcess::errorOccurred, this, &WhoisWindow::OnStartFailed);
  connect(lookUp_, &QPushButton::clicked, this, [this] { LookUp(address_->text()); });
  connect(address_, &QLineEdit::returnPressed, this, [this] { LookUp(address_->text()); });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  resize(760, 540);
}

WhoisWindow::~WhoisWindow() {
  // The process must not call back into a window that is going away.
  process_.disconnect(this);
  // A lookup still in progress is killed and given up to a second to end, so the child does not
  // outlive the window.
  if (Running()) {
    process_.kill();
    process_.waitForFinished(1000);
  }
}

void WhoisWindow::LookUp(const QString& address) {
  // Returns silently while a lookup runs: the button is disabled then, but Enter in the field can
  // still reach here.
  if (Running()) return;
  // The text is cut to the field's 64-character limit, so what is shown matches what setMaxLength
  // allows.
  address_->setText(address.left(address_->maxLength()));
  answer_->clear();
  // All per-lookup state is cleared before validation, so a refused address also leaves an empty
  // answer.
  output_.clear();
  errors_.clear();
  cut_ = false;
  timedOut_ = false;

  const std::optional<std::string> dotted = WhoisAddress(address.trimmed().toStdString());
  if (!dotted) {
    End(QStringLiteral("\"%1\" is not an IP address such as 192.0.2.1 or 2001:db8::1.")
            .arg(address.left(kShownInputLength)));
    return;
  }
  asked_ = QString::fromStdString(*dotted);
  address_->setText(asked_);
  setWindowTitle(QStringLiteral("Whois %1").arg(asked_));
  // A client containing '/' is used as the path given. Otherwise it is searched on PATH at each
  // lookup, which gives an empty string when it is absent.
  const QString program = client_.contains('/') ? client_ : QStandardPaths::findExecutable(client_);
  if (program.isEmpty()) {
    End(QStringLiteral("The whois client is not installed, so %1 cannot be looked up. "
                       "Install the package \"whois\" (apt install whois) and try again.")
            .arg(asked_));
    return;
  }
  status_->setText(QStringLiteral("Asking whois about %1...").arg(asked_));
  lookUp_->setEnabled(false);
  // After "--" the client takes nothing for an option.
  process_.start(program, {QStringLiteral("--"), asked_});
  // start is asynchronous: a failure to start arrives later through errorOccurred and is handled
  // by OnStartFailed.
  timer_.start(timeoutMs_);
}

void WhoisWindow::OnOutput() {
  // Once the cap is reached the process is being killed; any remaining output is read and dropped
  // so it does not pile up in the process buffer.
  if (cut_) {
    (void)process_.readAllStandardOutput();
    return;
  }
  output_ += process_.readAllStandardOutput();
  // Example: with 4,194,000 bytes held and a 1,000-byte read, the total of 4,195,000 exceeds
  // 4,194,304, so the last 696 bytes are dropped and the process is stopped.
  if (output_.size() > kMaxAnswerBytes) {
    output_.truncate(kMaxAnswerBytes);
    cut_ = true;
    Stop();
  }
}

void WhoisWindow::OnErrorOutput() {
  const QByteArray more = process_.readAllStandardError();
  // Standard error is capped the same way, but only the part that still fits is kept and the
  // process is not stopped.
  if (errors_.size() < kMaxAnswerBytes) errors_ += more.left(kMaxAnswerBytes - errors_.size());
}

void WhoisWindow::Stop() {
  timer_.stop();
  process_.kill();
}

void WhoisWindow::OnTimeout() {
  timedOut_ = true;
  process_.kill();
}

void WhoisWindow::OnStartFailed(QProcess::ProcessError error) {
  // Other errors end in finished(), which says what happened.
  if (error != QProcess::FailedToStart) return;
  timer_.stop();
  End(QStringLiteral("The whois client could not be started: %1").arg(process_.errorString()));
}

void WhoisWindow::OnFinished(int exitCode, QProcess::ExitStatus status) {
  timer_.stop();
  // Drains anything still buffered, since the last output can arrive together with finished.
  OnOutput();
  OnErrorOutput();
  QString text = Decode(output_);
  const QString errors = Decode(errors_).trimmed();
  if (cut_) text += QStringLiteral("\n[The answer was cut here: it was longer than 4 MiB.]\n");
  const bool failed = timedOut_ || status != QProcess::NormalExit || exitCode != 0;
  if (failed && !errors.isEmpty()) {
    if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
    text += errors;
  }
  answer_->setPlainText(text);

  // Order matters: a timeout and a cut both end in a kill, which reports an abnormal exit, so both
  // are checked before the exit status to give the real reason.
  if (timedOut_) {
    // With the default 30000 ms this reads "30 seconds"; 2500 ms would read "2.5 seconds".
    End(QStringLiteral("whois gave no complete answer about %1 within %2 seconds, so the lookup "
                       "was stopped. Check the network connection and try again.")
            .arg(asked_)
            .arg(timeoutMs_ / 1000.0));
  } else if (cut_) {
    End(QStringLiteral("The answer about %1 is longer than 4 MiB; only its start is shown.")
            .arg(asked_));
  } else if (status != QProcess::NormalExit) {
    End(QStringLiteral("whois stopped abnormally while looking up %1.").arg(asked_));
  } else if (exitCode != 0) {
    // Only the first line of standard error goes into the status, as in "(exit status 1): first
    // line"; all of it is already in the answer pane when the lookup failed.
    End(QStringLiteral("whois could not look up %1 (exit status %2)%3")
            .arg(asked_)
            .arg(exitCode)
            .arg(errors.isEmpty() ? QStringLiteral(".")
                                  : QStringLiteral(": ") + errors.section('\n', 0, 0)));
  } else if (text.trimmed().isEmpty()) {
    End(QStringLiteral("whois gave no answer about %1.").arg(asked_));
  } else {
    End(QStringLiteral("The answer of whois about %1.").arg(asked_));
  }
}

// Shared end of every lookup path; it also runs for refused addresses and a missing client, where
// no process was started.
void WhoisWindow::End(const QString& status) {
  lookUp_->setEnabled(true);
  status_->setText(status);
  emit lookUpEnded();
}

}  // namespace tw

/*
 * Builds a skinned dialog that shows raw detail text in a read-only, unwrapped monospace editor,
 * above seven read-only fields for the addresses, ports, byte counts and action, and forwards its
 * buttons to a DetailViewerModel. The model writes its text through QtDetailTextBox, which adapts
 * the editor to the DetailTextBox interface. It also exposes the field strings, which ShowStrings
 * copies into the fields. One constructor shows a single capture record; the other shows a watched
 * session and then takes OnUpdate and OnSkipped calls, each followed by a field refresh and, while
 * listing, a scroll to the end. done withdraws the session registration and closes the model.
 */
#include "gui/CDetailViewerDialog.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/CSkinButton.h"

namespace tw {

namespace {

QString Latin(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The value is split as 0xRRGGBB: for example 0x00FF80 gives red 0, green 255 and blue 128.
QColor ColourOf(DetailColour colour) {
  const auto rgb = static_cast<std::uint32_t>(colour);
  return QColor(static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>(rgb & 0xFF));
}

}  // namespace

void QtDetailTextBox::Append(std::string_view text, DetailColour colour) {
  // A separate cursor is used, so new text is added at the end in its own colour while the user's
  // selection and caret in the editor stay where they were.
  QTextCursor cursor(edit_->document());
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(ColourOf(colour));
  cursor.insertText(Latin(text), format);
}

void QtDetailTextBox::Clear() {
  edit_->clear();
}

std::size_t QtDetailTextBox::Length() const {
  // A QTextDocument counts one extra paragraph separator even when it is empty, so an empty editor
  // reports 1 and Length returns 0. The max stops the result from going below zero.
  return static_cast<std::size_t>(std::max(0, edit_->document()->characterCount() - 1));
}

std::string QtDetailTextBox::Text() const {
  // The text is converted back through Latin-1, the same encoding Append uses for its input.
  return edit_->toPlainText().toLatin1().toStdString();
}

CDetailViewerDialog::CDetailViewerDialog(std::vector<std::byte> record, Notifier& notifier,
                                         std::function<void(const QString&)> showHelp,
                                         QWidget* parent)
    : CSkinDialog("title-viewer", 1006, 1079, 1080, parent) {
  // Build must run first, because the model is handed *box_, which Build creates.
  Build(std::move(showHelp));
  model_ = std::make_unique<DetailViewerModel>(DetailViewerModel::Mode::Packet, *box_, notifier);
  CaptureRecord view;
  // If CaptureRecord::View rejects the record, the text stays empty, but the fields are still
  // filled from the model's strings.
  if (CaptureRecord::View(record, view)) model_->ShowPacket(view);
  ShowStrings();
  AfterInsert();
}

CDetailViewerDialog::CDetailViewerDialog(const std::optional<WatchedSession>& session,
                                         std::function<void(bool)> registerViewer,
                                         Notifier& notifier,
                                         std::function<void(const QString&)> showHelp,
                                         QWidget* parent)
    : CSkinDialog("title-viewer", 1006, 1079, 1080, parent),
      registerViewer_(std::move(registerViewer)) {
  Build(std::move(showHelp));
  model_ = std::make_unique<DetailViewerModel>(DetailViewerModel::Mode::Session, *box_, notifier);
  if (session) model_->ShowSession(*session);
  ShowStrings();
  AfterInsert();
  // Registration happens last, once the session text and fields are in place, so updates are only
  // delivered on top of the initial content.
  if (registerViewer_) registerViewer_(true);
}

CDetailViewerDialog::~CDetailViewerDialog() = default;

void CDetailViewerDialog::Build(std::function<void(const QString&)> showHelp) {
  setWindowTitle(Latin(kDetailViewerTitle));
  SetDescription(Latin(kDetailViewerDescription));
  QVBoxLayout* layout = ContentLayout();

  text_ = new QTextEdit;
  text_->setObjectName(QStringLiteral("c1063"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QTextEdit::NoWrap);
  text_->setFont(QFont(QStringLiteral("monospace")));
  text_->setMinimumHeight(200);
  layout->addWidget(text_, 1);
  box_ = std::make_unique<QtDetailTextBox>(text_);

  auto* grid = new QGridLayout;
  const struct {
    const char* label;
    int id;
    int row;
    int column;
  } fields[7] = {{"Local IP address:", 1068, 0, 0},
                 {"Remote IP address:", 1067, 1, 0},
                 {"Port:", 1070, 0, 2},
                 {"Port:", 1069, 1, 2},
                 {"Outgoing bytes:", 1071, 2, 0},
                 {"Incoming bytes:", 1072, 2, 2},
                 {"Action:", 1073, 3, 0}};
  for (int i = 0; i < 7; ++i) {
    fields_[i] = new QLineEdit;
    fields_[i]->setReadOnly(true);
    fields_[i]->setObjectName(QStringLiteral("c%1").arg(fields[i].id));
    grid->addWidget(new QLabel(QString::fromLatin1(fields[i].label)), fields[i].row,
                    fields[i].column);
    // The seventh field, Action, spans columns 1 to 3, so it runs under both address and port
    // pairs. Every other field takes the one column after its label.
    grid->addWidget(fields_[i], fields[i].row, fields[i].column + 1, 1, i == 6 ? 3 : 1);
  }
  layout->addLayout(grid);

  CSkinButton* clear = AddTextButton("           Clear", 1064);
  listButton_ = AddTextButton("      Stop Listing", 1065);
  saveButton_ = AddTextButton("           Save", 1066);
  CSkinButton* close = AddTextButton("           Close", 2);
  CSkinButton* help = AddTextButton("           Help", 1010);

  connect(clear, &CSkinButton::clicked, this, [this] { model_->ClearText(); });
  // The button text is read back from the model after each toggle, so it always matches the
  // model's listing state.
  connect(listButton_, &QPushButton::clicked, this, [this] {
    model_->ToggleListing();
    listButton_->setText(Latin(model_->ListButtonText()));
  });
  connect(saveButton_, &QPushButton::clicked, this, [this] {
    // While saving, the button stops the save. Otherwise it asks for a file, through the test hook
    // when one is set, and starts saving. A cancelled choice returns before the button text is
    // refreshed, so the text stays the same.
    if (model_->Saving()) {
      model_->StopSaving();
    } else {
      QString path;
      if (chooseSaveFile) {
        path = chooseSaveFile();
      } else {
        QFileDialog dialog(this, QString(), QString(),
                           QStringLiteral("Text Files (*.txt);;All Files (*)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        // value(0) gives an empty string when nothing was selected, and the next check treats that
        // as a cancel.
        if (dialog.exec() == QDialog::Accepted) path = dialog.selectedFiles().value(0);
      }
      if (path.isEmpty()) return;
      (void)model_->SaveTo(path.toStdString());
    }
    saveButton_->setText(Latin(model_->SaveButtonText()));
  });
  // showHelp is moved into the lambda, so the connection owns the only copy and uses it on every
  // click.
  connect(help, &QPushButton::clicked, this, [showHelp = std::move(showHelp)] {
    if (showHelp) showHelp(QStringLiteral("DetailViewerDialog.htm"));
  });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

// The pointers are in the same order as the field table in Build: local address, remote address,
// local port, remote port, outgoing bytes, incoming bytes, action.
void CDetailViewerDialog::ShowStrings() {
  const DetailStrings& s = model_->Strings();
  const std::string* values[7] = {&s.localAddress,  &s.remoteAddress, &s.localPort, &s.remotePort,
                                  &s.outgoingBytes, &s.incomingBytes, &s.action};
  for (int i = 0; i < 7; ++i) fields_[i]->setText(QString::fromLatin1(values[i]->c_str()));
}

void CDetailViewerDialog::AfterInsert() {
  // The newest lines stay in view while listing; stopped, the text stays where the user is.
  if (!model_->Listing()) return;
  QScrollBar* bar = text_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void CDetailViewerDialog::OnUpdate(std::shared_ptr<const DetailUpdate> update) {
  // A null update is ignored, and neither the fields nor the scroll position change.
  if (!update) return;
  model_->OnUpdate(*update);
  ShowStrings();
  AfterInsert();
}

void CDetailViewerDialog::OnSkipped(quint32 count) {
  model_->OnSkipped(count);
  AfterInsert();
}

// The callback is cleared after it is called, so the viewer is deregistered at most once even if
// done runs again.
void CDetailViewerDialog::done(int result) {
  if (registerViewer_) {
    registerViewer_(false);
    registerViewer_ = nullptr;
  }
  // The model is closed before the base class finishes the dialog.
  model_->Close();
  QDialog::done(result);
}

}  // namespace tw

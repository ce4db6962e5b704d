// Answers the modal dialogs that a test's action opens, as a user would, in the order expected.
// Each answer runs on its own turn of the event loop, so a dialog's nested loop (and a box that
// the answer itself opens) never blocks the test. A modal dialog that nobody expected is noted
// and rejected, so a wrong box fails the test instead of hanging it. Only one driver may run at a
// time: stop one before the next one's action.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

class ModalDriver : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    ModalDriver()
    {
        connect(&timer, &QTimer::timeout, this, &ModalDriver::poll);
        timer.start(5);
    }

    // The next modal widget must be of this class; it gets the answer.
    ModalDriver& then(const char* className, Answer answer)
    {
        answers.push_back({className, std::move(answer)});
        return *this;
    }

    // The next modal widget must be a message box: its title and text are noted in boxes as
    // "title: text" and the box is answered with the given button.
    ModalDriver& thenBox(QMessageBox::StandardButton button = QMessageBox::Ok)
    {
        return then("QMessageBox", [this, button](QWidget* widget) {
            auto* box = static_cast<QMessageBox*>(widget);
            boxes << box->windowTitle() + ": " + box->text();
            box->button(button)->click();
        });
    }

    bool finished() const { return answers.empty(); }
    void stop() { timer.stop(); }

    QStringList boxes;       // the message boxes answered by thenBox
    QStringList unexpected;  // class and title of every modal dialog that nobody expected

private:
    struct Expected {
        const char* className;
        Answer answer;
    };

    void poll()
    {
        QWidget* widget = QApplication::activeModalWidget();
        if (widget == nullptr || widget == answered || !widget->isVisible())
            return;
        answered = widget;
        if (answers.empty() || !widget->inherits(answers.front().className)) {
            unexpected << QString::fromLatin1(widget->metaObject()->className()) + ": " +
                              widget->windowTitle() + ": " +
                              (qobject_cast<QMessageBox*>(widget) ? qobject_cast<QMessageBox*>(widget)->text()
                                                                  : QString());
            if (auto* dialog = qobject_cast<QDialog*>(widget))
                QTimer::singleShot(0, dialog, &QDialog::reject);
            return;
        }
        Answer answer = std::move(answers.front().answer);
        answers.pop_front();
        QTimer::singleShot(0, widget, [widget, answer] { answer(widget); });
    }

    QTimer timer;
    std::deque<Expected> answers;
    QPointer<QWidget> answered;
};

// Types path into a file dialog's name field, as a user would, and accepts it.
inline void typeIntoFileDialog(QWidget* widget, const QString& path)
{
    auto* dialog = static_cast<QFileDialog*>(widget);
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides its override
}

// Answers a file dialog with path; an empty path cancels it.
inline ModalDriver::Answer chooseFile(const QString& path)
{
    return [path](QWidget* widget) {
        if (path.isEmpty())
            static_cast<QDialog*>(widget)->reject();
        else
            typeIntoFileDialog(widget, path);
    };
}

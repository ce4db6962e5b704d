// Shows the main window on the current display, starts a test with the default form (run it
// beside the example design, against a running simulated host), or with BLOCK as area and block
// size when given (a larger block, a faster run, a coarser grid), and, once the plot has a curve
// and the speed line its extremes, grabs the window into DIR/perftool-main.png; then opens the
// About box and grabs it into DIR/perftool-about.png. Prints the size of each and the status
// lines. Stays a moment after the grabs so that the whole display can be taken too.
#include "MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void grab(QWidget* widget, const QString& file)
{
    std::printf("%s: %d x %d\n", qPrintable(file.mid(file.lastIndexOf('/') + 1)), widget->width(), widget->height());
    if (!widget->grab().save(file))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: perftool_screenshot DIR [BLOCK]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    MainWindow window;
    if (argc == 3)
        for (const char* field : {"txtSize", "txtBlockSize"})
            window.findChild<QLineEdit*>(QString::fromLatin1(field))->setText(QString::fromLocal8Bit(argv[2]));
    window.show();
    QTimer::singleShot(300, &window, [&window] { window.findChild<QPushButton*>(QStringLiteral("btnStart"))->click(); });
    // Past the warm-up of 2 s and with 4 s of samples in the plot.
    QTimer::singleShot(4500, &window, [&window, folder] {
        grab(&window, folder + QStringLiteral("/perftool-main.png"));
        std::printf("%s\n%s\n%s\n", qPrintable(window.findChild<QLabel*>(QStringLiteral("lblInfo"))->text()),
                    qPrintable(window.findChild<QLabel*>(QStringLiteral("lblCurrentSpeed"))->text()),
                    qPrintable(window.findChild<QLabel*>(QStringLiteral("lblAmount"))->text()));
        // The About box runs its own loop; it is grabbed once painted, then closed.
        QTimer::singleShot(300, &window, [folder] {
            auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (about == nullptr) {
                std::fprintf(stderr, "no About box\n");
                return;
            }
            grab(about, folder + QStringLiteral("/perftool-about.png"));
            about->accept();
        });
        window.findChild<QPushButton*>(QStringLiteral("btnAbout"))->click();
    });
    QTimer::singleShot(6000, &application, &QApplication::quit);
    return application.exec();
}

#include "About.h"

#include "Binding.h"
#include "ui_About.h"

About::About(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui_About>())
{
    ui->setupUi(this);
    // Asked now, so the box shows the library actually loaded.
    ui->lblUV->setText(QString::fromStdString(orvex::getVersion().toString()));
}

About::~About() = default;

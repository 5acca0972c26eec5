// KorvoMBXManager: the desktop program.
#include "fMain.h"
#include "uAppCommon.h"
#include "modules/uMBXHelper.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The card table first: the windows show card names from it.
    LoadDefaultCardDescriptions();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(AppTitle));
    QApplication::setOrganizationName("Ardentia");
    std::unique_ptr<TfmMain> main = CreateMainForm();
    main->show();
    return app.exec();
}

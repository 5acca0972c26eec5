/*
 * Adds one combo item per adapter, made of its description followed by its IP address in brackets;
 * a null box gets nothing.
 */
#include "uAdapterCombo.h"

#include <QComboBox>

void WriteAdaptersToCombo(const TEthernetAdapterInfoList& List, QComboBox* AComboBox)
{
    if (!AComboBox)
        return;
    for (int i = 0; i < List.Count(); ++i) {
        const TEthernetAdapterInfo* item = List.GetItem(i);
        AComboBox->addItem(QString::fromStdString(item->DescName() + " (" + item->IPAddress() + ")"));
    }
}

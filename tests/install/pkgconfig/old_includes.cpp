// Hosts written before the headers moved under MyDmm/ include them by their bare names, with the
// include folders the CMake package gave them (include/MyDmm, include/MyDmmSerial): they build.

#include <DmmData.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <ISerialDevice.h>
#include <MyDmmSignals.h>
#include <PsuLine.h>
#include <SerialDeviceFactory.h>
#include <SerialRS232Vir.h>

int main()
{
    return MyDmmSignals::signature(MyDmmSignals::updateData)[0] == 'u' ? 0 : 1;
}

/*
 * Holds the process-wide time-outs and retry count, each starting at its header default;
 * ResetCommSettings puts all five back.
 */
#include "link/uCommSettings.h"

int32_t TimeoutKorvoScan = DefaultTimeoutKorvoScan;
int32_t TimeoutMBXDetection = DefaultTimeoutMBXDetection;
int32_t TimeoutMBXInfo = DefaultTimeoutMBXInfo;
int32_t TimeoutMBXSend = DefaultTimeoutMBXSend;
int32_t MaxRetryMBX = DefaultMaxRetryMBX;

void ResetCommSettings()
{
    TimeoutKorvoScan = DefaultTimeoutKorvoScan;
    TimeoutMBXDetection = DefaultTimeoutMBXDetection;
    TimeoutMBXInfo = DefaultTimeoutMBXInfo;
    TimeoutMBXSend = DefaultTimeoutMBXSend;
    MaxRetryMBX = DefaultMaxRetryMBX;
}

// The PC's end of the O-bus link: one UDP socket on one adapter, request/answer exchanges with
// retries, controller discovery, the O-bus log, and the controller command set.
#pragma once

#include "link/uEthernetUtils.h"
#include "link/uOBus.h"
#include "link/uReceiveBuffer.h"
#include "platform/TMemoryStream.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TUdpSocketService;

enum class TCommState : uint8_t { csNONE, csIDLE, csREADY, csSENDING, csWAITING, csRECEIVING, csNEWMESSAGE };

enum class TSysStatus : uint8_t { ssLoader = 0, ssKernel = 1, ssNone = 2 };
enum class TPLCStatus : uint8_t { psStop = 0, psPause, psRun, psNoValidProgram, psCongestionError, psNone };

using TCommProgressEvent = std::function<void(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)>;
using TOBusReadEvent = std::function<void(const std::string& IP, int Port, int32_t FromNAD, int32_t ToNAD,
                                          TMessageDirection MsgDir, TMessageType MsgType,
                                          const std::string& RecMessage, const std::string& Data)>;
using TComEvent = std::function<void()>;

// Controller records, decoded field by field from little-endian bytes.
struct TLoaderHeader {
    static constexpr int Size = 16;
    uint16_t version_major = 0, version_minor = 0, vcp_model = 0, dummy1 = 0;
    int32_t build_date = 0, serial = 0;
    static TLoaderHeader Decode(const uint8_t* p);
};

struct TKernelHeader {
    static constexpr int Size = 46;
    uint16_t version_major = 0, version_minor = 0, magic = 0, crc = 0;
    int32_t build_date = 0, transfer_date = 0;
    uint16_t model = 0, kernel_size = 0, release_num = 0;
    int16_t MBX_speed = 0;
    uint16_t dummy = 0;
    uint32_t NAD_Alias = 0, ip_address = 0, subnet_mask = 0, gateway = 0, dns_server = 0;
    static TKernelHeader Decode(const uint8_t* p);
};

struct TCodeHeaderShort {
    static constexpr int Size = 16;
    uint16_t empty = 0, magic = 0, crc = 0, code_crc = 0, alloc_crc = 0, retentive_crc = 0;
    int32_t transfer_date = 0;
    static TCodeHeaderShort Decode(const uint8_t* p);
};

struct TCodeHeader {
    static constexpr int Size = 114;
    uint16_t empty = 0, magic = 0, crc = 0, code_crc = 0, alloc_crc = 0, retentive_crc = 0;
    int32_t transfer_date = 0;
    uint16_t total_size = 0;
    int16_t tasks_count = 0, slot_count = 0, socket_count = 0, dummy_0 = 0, dummy_1 = 0;
    int16_t eth_sock_start = 0, eth_sock_count = 0;
    uint8_t dummy_2[8] = {};
    uint16_t preset_varlist = 0, preset_data = 0, retset_varlist = 0, retset_data = 0;
    uint16_t perset_varlist = 0, perset_data = 0;
    int16_t mask_addr = 0, mask_count = 0, scan_overrun = 0, dac_refresh = 0, com2_mode = 0, hsc_mode = 0;
    int32_t file_adr = 0;
    uint16_t file_count = 0, com1_mode = 0, com1_baudrate = 0, com1_data = 0, com2_baudrate = 0, com2_data = 0;
    uint16_t mb_device = 0, mb_delay = 0, mb_registers = 0, mb_model = 0;
    uint16_t plc_coil_adr = 0, plc_reg_adr = 0, mb_coil_adr = 0, mb_reg_adr = 0, eth_modbus = 0, push_event = 0;
    int32_t push_server_ip = 0;
    uint16_t push_server_port = 0, push_domain_adr = 0, push_domain_size = 0, password_level = 0, password_hash = 0;
    static TCodeHeader Decode(const uint8_t* p);
};

// One entry of the controller's file directory in code memory.
struct TFileDirEntry {
    static constexpr int Size = 46;
    char name[32] = {};
    uint16_t name_length = 0;
    uint32_t address = 0;
    int32_t size = 0;
    uint32_t unused = 0;
    static TFileDirEntry Decode(const uint8_t* p);
    bool Valid() const { return name_length >= 1 && name_length <= 32 && size > 0; }
    std::string Name() const { return Valid() ? std::string(name, name_length) : std::string(); }
};

// The answer an exchange took, its code and data read together. Written and read by the thread
// that runs the exchanges only.
struct TOBusAnswer {
    TMessageDirection Code = TMessageDirection::md_REQ;
    std::string Data; // payload as hexadecimal text
    std::string IP;
    int Port = 0;
};

// The controller's NAD a controller scan's answer gives; false when the text is no number (then
// the answer is no controller's).
bool ControllerNADOf(const std::string& Text, int32_t& NAD);

class TCommunicator {
public:
    // The most one block read may fetch: a size read from the controller (file directory,
    // "alc.zip") beyond this is refused instead of allocated.
    static constexpr int MaxReadSize = 16 * 1024 * 1024;

    TCommunicator();
    virtual ~TCommunicator();
    TCommunicator(const TCommunicator&) = delete;
    TCommunicator& operator=(const TCommunicator&) = delete;

    bool Open(const std::string& EthAdapterID);
    void Close();
    void BindEthernetAdapter();
    bool SendCommand(uint8_t Command);
    bool Ping();
    bool Connect();
    bool Disconnect();
    // Broadcasts the controller scan and collects the answers for Timeout ms (the controller scan's
    // time-out).
    bool DetectKorvos(std::vector<std::string>* NADList, std::vector<std::string>* IPList, int Timeout);
    // The answers of the controller scan under way (DetectKorvos on another thread) so far, or of
    // the last one once it has ended.
    void KorvosAnswered(std::vector<std::string>* NADList, std::vector<std::string>* IPList) const;
    void CancelAll();

    // The command set.
    bool StartLoader();
    bool StartKernel();
    bool FlashInit(uint8_t sector_flags, uint8_t clear_plc_var);
    bool ReadStatus(TSysStatus& sys_status, TPLCStatus& plc_status);
    bool ReadLoaderHeader(TLoaderHeader& loaderHeader);
    bool ReadKernelHeader(TKernelHeader& kernelHeader);
    bool ReadCode(uint16_t Seg_num, uint16_t Block_size, uint8_t* data);
    bool WriteCode(uint16_t Seg_num, uint16_t Block_size, const uint8_t* data);
    bool DataInit();
    bool ReadData(uint16_t Block_addr, uint16_t Block_size, uint8_t* data);
    bool WriteData(uint16_t Block_addr, uint16_t Block_size, const uint8_t* data);
    bool ReadRandom(int VarCount1, int VarCount2, int VarCount4, const std::vector<uint16_t>& Addresses,
                    uint8_t* data);
    bool WriteRandom(int VarCount1, int VarCount2, int VarCount4, const std::vector<uint16_t>& Addresses,
                     const uint8_t* data);
    bool StartPLC();
    bool StopPLC();
    // data must hold at least obus::AnswerBufferSize bytes.
    bool MBX_Messages(int& Block_size, uint8_t* data);
    // MBX_Messages in two halves, for a poll whose answer can wait for the caller's next turn:
    // Begin sends the request and returns at once; Finish takes the answer (waiting for what is
    // left of the time-out, trying again as MBX_Messages would) into data. Any other exchange
    // finishes a begun one first, so the requests stay one at a time on the wire.
    bool BeginMBX_Messages(int Block_size, const uint8_t* data);
    bool FinishMBX_Messages(int& Block_size, uint8_t* data);
    bool MBX_MessagesBegun() const { return fBegun.Active; }
    bool GetKorvoPasswordCRC(uint16_t& CRC);

    bool CheckIfKorvoIsRunning();
    bool ReadCodeToStream(int Address, int size, TMemoryStream* DataStream);
    bool SendCodeStream(uint32_t Address, TMemoryStream* DataStream);
    bool ReadDataToStream(int Address, int size, TMemoryStream* DataStream);
    bool SendDataStream(uint32_t Address, TMemoryStream* DataStream);
    bool ReadCodeHeader(TCodeHeader& CodeHead);
    bool ReadCodeHeaderShort(TCodeHeaderShort& CodeHead);
    bool CheckCode();
    bool CheckDateNotChanged();
    bool ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream);

    // Properties.
    TMessageDirection ResponseErrorCode() const;
    int32_t KorvoNAD() const;
    void SetKorvoNAD(int32_t Value);
    const std::string& KorvoStaticIP() const { return fKorvoStaticIP; }
    void SetKorvoStaticIP(const std::string& Value);
    int KorvoPort() const { return fKorvoPort; }
    void SetKorvoPort(int Value) { fKorvoPort = Value; }
    std::string KorvoIP() const;
    void SetKorvoIP(const std::string& Value);
    int NoRetires() const { return fNoRetries; }
    void SetNoRetires(int Value) { fNoRetries = Value; }
    int WaitTime() const { return fWaitTime; }
    void SetWaitTime(int Value) { fWaitTime = Value; }
    // Whether waiting for an answer lets the caller's event loop run (the default). Off for an
    // exchange made while a window is still being built, whose events must not run yet.
    bool PumpEvents() const { return fPumpEvents; }
    void SetPumpEvents(bool Value) { fPumpEvents = Value; }
    const TEthernetAdapterInfo& EthAdapter() const { return fEthAdapter; }
    bool AutoChangeEthAdapter() const { return fAutoChangeEthAdapter; }
    void SetAutoChangeEthAdapter(bool Value) { fAutoChangeEthAdapter = Value; }
    int32_t TransferDate() const { return fTransferDate; }
    uint16_t PasswordCRC() const { return fPasswordCRC; }
    void SetPasswordCRC(uint16_t Value) { fPasswordCRC = Value; }
    TCommState CommState() const { return fCommState.load(std::memory_order_acquire); }
    bool LogToFile() const { return fLogToFile.load(); }
    void SetLogToFile(bool Value) { fLogToFile = Value; }
    int Port() const { return fPort; }
    void SetPort(int Value) { fPort = Value; }
    bool DirectConnection() const { return fDirectConnection; }
    void SetDirectConnection(bool Value);
    // On: the listener thread is off and an exchange reads its answer on its own thread, which so
    // wakes once per answer instead of the listener waking as well. Datagrams that come while
    // nobody waits are taken at the next exchange.
    void SetDirectReceive(bool Value);
    bool DirectReceive() const;
    std::string HostIP() const;
    int HostPort() const;
    const TEthernetAdapterInfoList& EthAdapterList() const { return fEthAdapterList; }

    // The last parsed answer, for the commands (read after the wait has ended).
    std::string LastData() const;
    std::string LastAnswer() const;
    std::string LastIP() const;
    int LastPort() const;
    int32_t SenderNAD() const;
    int32_t ReceiverNAD() const;

    // Events. OnProgress and OnSend run on the calling thread; OnOBusRead and OnRecieve on the
    // listener thread and must not touch widgets.
    void SetOnProgress(TCommProgressEvent Handler) { fOnProgress = std::move(Handler); }
    const TCommProgressEvent& OnProgress() const { return fOnProgress; }
    void SetOnOBusRead(TOBusReadEvent Handler);
    void SetOnRecieve(TComEvent Handler);
    void SetOnSend(TComEvent Handler) { fOnSend = std::move(Handler); }

    // Also used by the block transfers of the command set.
    void DoProgress(uint32_t Position, uint32_t Count, uint32_t Max, bool& Cancel);

    // One received datagram, with its sender and the local binding it arrived on. The socket
    // service's listener thread hands every datagram here; so may anything that stands in for the
    // socket.
    void HandleDatagram(const uint8_t* data, size_t size, const std::string& peerIp, int peerPort,
                        const std::string& localIp, int localPort);

private:
    // A request sent by BeginMBX_Messages whose answer has not been taken yet.
    struct TBegun {
        bool Active = false;
        bool Settled = false; // waited for: Ok and Data hold the outcome
        bool Ok = false;
        std::string Data;
        uint8_t Frame[obus::MaxRequestFrame] = {};
        int Size = 0;
        int64_t SentAt = 0;
    };

    bool Exchange(const uint8_t* Frame, int Size);
    // Attempts From.. of one request, each sent and waited for, until one is answered.
    bool Attempts(const uint8_t* Frame, int Size, int From);
    void SendAttempt(const uint8_t* Frame, int Size, int Attempt);
    bool BuildRequest(uint8_t Code, const uint8_t* Args, int ArgCount, uint8_t* Frame, int& Size);
    // Waits for the begun request's answer (and tries again) unless done already.
    void SettleBegun();
    bool WaitForAnswer(int Timeout);
    // Blocks at most Ms milliseconds, and not at all once the listener has handed an answer over.
    void WaitForHandOver(int Ms);
    void LogDatagram(const std::string& hex, const uint8_t* data, size_t size, const std::string& peerIp,
                     int peerPort, const std::string& hostIp, int hostPort);
    // Under fLock: takes what the frames mean for the exchange and the discovery; returns the
    // frames addressed to the PC or to all, for OnOBusRead. Current: the frames were parsed for
    // the exchange now waiting (none was prepared since). PartialLeft: the sender's datagrams left
    // a frame unfinished.
    std::vector<TReceivedFrame> TakeFramesLocked(std::vector<TReceivedFrame> frames, const std::string& peerIp,
                                                 int peerPort, bool Current, bool PartialLeft);
    void StoreAnswerLocked(const TReceivedFrame& f, const std::string& peerIp, int peerPort);
    void HandOverLocked();
    bool AcceptsAnswer(int32_t FromNAD, int32_t ToNAD, const std::string& SenderIP) const;
    void WriteLog(const std::string& Text);
    void LogRequest(const uint8_t* Frame, int Size, const std::string& Destination);
    void PrepareWait();
    std::string Destination() const;
    // Builds a request with the arguments and runs the exchange; the answer data lands in Answer.
    bool Command(uint8_t Code, const uint8_t* Args, int ArgCount, uint8_t* Answer = nullptr,
                 int* AnswerCount = nullptr, int AnswerCapacity = obus::AnswerBufferSize);

    std::unique_ptr<TUdpSocketService> fUDPDriver;
    TBegun fBegun;
    TEthernetAdapterInfo fEthAdapter;
    int fPort = 0;
    std::atomic<TCommState> fCommState{TCommState::csREADY};
    std::atomic<bool> fAwaiting{false};       // an exchange waits and has not been handed its answer
    TOBusAnswer fAnswer;                      // what the last exchange took
    std::atomic<int> fCurrentCommand{-1};     // command code of the exchange in progress

    // The parse of received datagrams runs under its own lock, which only the receiving side
    // takes: an exchange never waits for a parse, only for the hand-over of complete frames.
    std::mutex fParseLock;
    TReceiveBuffer RecMessage;                // partial frames, per sender (under fParseLock)
    uint64_t fParsedWait = 0;                 // the wait RecMessage's partial frames belong to (fParseLock)
    std::atomic<uint64_t> fWaitNumber{0};     // counts the waits prepared; a new one drops partial frames

    mutable std::mutex fLock;                 // guards everything the listener shares (below)
    std::condition_variable fHandedOver;      // with fLock: the state became csREADY on the listener
    std::string fLastAnswer;
    std::string fLastIP;
    int fLastPort = 0;
    std::string fLastData;
    int32_t fSenderNAD = 0;
    int32_t fReceiverNAD = 0;
    std::string fKorvoIP;
    int32_t fKorvoNAD = obus::NoControllerNAD;
    TMessageDirection fResponseErrorCode = TMessageDirection::md_REQ;
    std::string fHostIp;
    int fHostPort = 0;
    bool fListKorvosReq = false;
    std::vector<std::string> fNADList;
    std::vector<std::string> fIPList;

    int fKorvoPort = obus::KorvoPort;
    int32_t fTransferDate = 0;
    uint16_t fPasswordCRC = 0;
    std::string fKorvoStaticIP;

    std::mutex fEventLock;
    TOBusReadEvent fOnOBusRead;
    TComEvent fOnRecieve;
    TCommProgressEvent fOnProgress;
    TComEvent fOnSend;

    TEthernetAdapterInfoList fEthAdapterList;
    int fWaitTime = 3000;
    bool fPumpEvents = true;
    int fNoRetries = 3;
    bool fDirectConnection = false;
    bool fAutoChangeEthAdapter = false;
    std::atomic<bool> fLogToFile{false};
};

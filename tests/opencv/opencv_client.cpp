// OpenCV's DirectShow capture (VideoCapture with CAP_DSHOW) as a real client
// of the capture filter: opens the cameras by index as OpenCV programs do,
// reads frames, sets and reads back the controls OpenCV has properties for,
// changes the frame size, and opens a second capture of the same camera and
// one of another camera while the first streams. Everything is released and
// done again, as a program that opens the camera several times does (OpenCV
// rebuilds the graph and lets COM unload the module in between).
//
// Prints one line per check ("ok: ..." or "FAIL: ...") and the figures it
// measured ("seen: ..."); exits with the number of failed checks (0: all
// passed, capped at 100).
//
//   opencv_client.exe [ROUNDS]
#include <windows.h>
#include <dshow.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int failures = 0;

// The video input devices in the order of the system's enumerator, which is
// the order of OpenCV's indexes.
std::vector<std::string> VideoInputDevices() {
    std::vector<std::string> names;
    ICreateDevEnum* devices = nullptr;
    IEnumMoniker* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&devices))))
        return names;
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &list, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (list->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            std::string name = "?";
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                 reinterpret_cast<void**>(&bag)))) {
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) {
                    char text[256] = {};
                    WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, -1, text, sizeof text - 1, nullptr,
                                        nullptr);
                    name = text;
                }
                VariantClear(&v);
                bag->Release();
            }
            names.push_back(name);
            moniker->Release();
        }
        list->Release();
    }
    devices->Release();
    return names;
}

void Check(bool condition, const std::string& what) {
    std::printf("%s: %s\n", condition ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!condition) ++failures;
}

std::string Size(const cv::Mat& m) { return std::to_string(m.cols) + "x" + std::to_string(m.rows); }

std::string Text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

double Mean(const cv::Mat& m) {
    const cv::Scalar s = cv::mean(m);
    return m.channels() == 1 ? s[0] : (s[0] + s[1] + s[2]) / 3;
}

// Reads `count` frames; the last stays in `frame`. A control's change shows
// a few frames later (the frames in flight), so checks read several.
bool ReadFrames(cv::VideoCapture& cap, cv::Mat& frame, int count) {
    for (int i = 0; i < count; ++i) {
        if (!cap.read(frame) || frame.empty()) return false;
    }
    return true;
}

// The mean of a frame read once the camera has had a few frames to apply
// what was set.
double SettledMean(cv::VideoCapture& cap) {
    cv::Mat frame;
    return ReadFrames(cap, frame, 6) ? Mean(frame) : -1;
}

// Sets a property through one capture and reads it back through another.
void SetAndReadBack(cv::VideoCapture& through, const char* throughName, cv::VideoCapture& reader,
                    const char* readerName, int property, const char* name, double value) {
    const bool set = through.set(property, value);
    const double read = reader.get(property);
    Check(set && read == value, std::string(name) + " " + Text(value) + " set through " +
                                    throughName + " reads back through " + readerName + " as " +
                                    Text(read) + (set ? "" : " (the set failed)"));
}

struct Device {
    int index = -1;
    std::string name;
};

struct Cameras {
    Device generic;  // "QZ USB Camera": the first attached camera, the 500D
    Device big;      // the 500D's own entry
    Device small;    // the 36D's own entry
};

// A frame's size and mean, or "no frame" when none was read.
std::string Describe(bool read, const cv::Mat& frame) {
    return read ? Size(frame) + " mean " + Text(Mean(frame)) : std::string("no frame");
}

void Round(int round, const Cameras& devices, bool withOwnEntry) {
    std::printf("--- round %d%s\n", round,
                withOwnEntry ? ", with the 500D's own entry open as well" : "");
    cv::VideoCapture first(devices.generic.index, cv::CAP_DSHOW);
    Check(first.isOpened(), "the generic entry opens");
    if (!first.isOpened()) return;
    cv::Mat frame;
    bool read = ReadFrames(first, frame, 3);
    Check(
        read && frame.cols == 640 && frame.rows == 480 && frame.channels() == 3 && Mean(frame) > 5,
        "the generic entry streams 640x480 RGB pictures (OpenCV asks for 640x480): " +
            Describe(read, frame));

    // The camera opens with its active parameter set: what the previous
    // round set is gone, each round starts where the first one did.
    static double startExposure = -1, startGain = -1;
    const double exposure = first.get(cv::CAP_PROP_EXPOSURE);
    const double gain = first.get(cv::CAP_PROP_GAIN);
    if (round == 0) {
        startExposure = exposure;
        startGain = gain;
    }
    Check(exposure == startExposure && gain == startGain && exposure > 0 && gain > 0,
          "the camera starts at the exposure and gain of round 0: " + Text(exposure) + ", " +
              Text(gain) + " (round 0: " + Text(startExposure) + ", " + Text(startGain) + ")");

    // A second capture of the same index shares OpenCV's device (its graph,
    // its frames); its release would stop the first one's graph too, so it
    // lives to the end of the round.
    cv::VideoCapture same(devices.generic.index, cv::CAP_DSHOW);
    cv::Mat sameFrame;
    const bool sameRead = same.isOpened() && same.read(sameFrame) && !sameFrame.empty();
    std::printf("seen: a second VideoCapture(%d) %s, %s\n", devices.generic.index,
                same.isOpened() ? "opened" : "not opened", Describe(sameRead, sameFrame).c_str());

    // The 500D's own entry while the generic entry streams that camera: the
    // stream stays the first one's. OpenCV calls it open where the graph's
    // Run only begins (Wine answers S_FALSE and the start fails later), and
    // its reads then give OpenCV's own buffer, not frames of ours.
    cv::VideoCapture own;
    if (withOwnEntry) {
        own.open(devices.big.index, cv::CAP_DSHOW);
        std::printf("seen: the 500D's own entry %s while the generic entry streams it\n",
                    own.isOpened() ? "opens in OpenCV" : "does not open");
        read = ReadFrames(first, frame, 2);
        Check(read && Mean(frame) > 5, "the generic entry streams on: " + Describe(read, frame));
    }

    // The other camera while the first streams.
    cv::VideoCapture other(devices.small.index, cv::CAP_DSHOW);
    cv::Mat small;
    read = other.isOpened() && ReadFrames(other, small, 2);
    Check(read && small.cols == 640 && small.rows == 480 && Mean(small) > 5,
          "the 36D's entry streams 640x480 pictures while the 500D streams: " +
              Describe(read, small));

    // Controls: set through one instance, read through the other (OpenCV
    // binds the device anew for every control it sets or reads).
    cv::VideoCapture& second = own.isOpened() ? own : same.isOpened() ? same : first;
    const char* secondName = own.isOpened()    ? "the 500D's entry"
                             : same.isOpened() ? "the second capture"
                                               : "the generic entry";
    struct Value {
        int property;
        const char* name;
        double a, b;
    };
    const Value values[] = {
        {cv::CAP_PROP_EXPOSURE, "exposure", 900, 1200},
        {cv::CAP_PROP_GAIN, "gain", 20, 32},
        {cv::CAP_PROP_BRIGHTNESS, "brightness", 60, 120},
        {cv::CAP_PROP_CONTRAST, "contrast", 30, 0},
        {cv::CAP_PROP_GAMMA, "gamma", 150, 100},
        {cv::CAP_PROP_SATURATION, "saturation", 90, 128},
    };
    for (const Value& v : values) {
        SetAndReadBack(first, "the generic entry", second, secondName, v.property, v.name, v.a);
        SetAndReadBack(second, secondName, first, "the generic entry", v.property, v.name, v.b);
    }
    // The other camera keeps values of its own.
    const double otherExposure = other.get(cv::CAP_PROP_EXPOSURE);
    SetAndReadBack(other, "the 36D's entry", other, "the 36D's entry", cv::CAP_PROP_EXPOSURE,
                   "the 36D's exposure", 300);
    const double firstExposure = first.get(cv::CAP_PROP_EXPOSURE);
    Check(firstExposure == 1200, "the 500D's exposure stays 1200 when the 36D's changes from " +
                                     Text(otherExposure) + ": " + Text(firstExposure));

    // The frames follow: exposure and gain brighten the picture.
    first.set(cv::CAP_PROP_GAIN, 16);
    first.set(cv::CAP_PROP_EXPOSURE, 300);
    const double dim = SettledMean(first);
    second.set(cv::CAP_PROP_EXPOSURE, 1200);
    const double exposed = SettledMean(first);
    Check(exposed > dim * 1.5, "a longer exposure set through " + std::string(secondName) +
                                   " brightens the stream: mean " + Text(dim) + " -> " +
                                   Text(exposed));
    second.set(cv::CAP_PROP_GAIN, 40);
    const double gained = SettledMean(first);
    Check(gained > exposed * 1.3,
          "a higher gain brightens the stream: mean " + Text(exposed) + " -> " + Text(gained));
    // Gamma (x 100) and contrast change the picture.
    second.set(cv::CAP_PROP_GAMMA, 200);
    const double gamma = SettledMean(first);
    Check(gamma < gained * 0.9,
          "a gamma of 2 darkens the picture: mean " + Text(gained) + " -> " + Text(gamma));
    second.set(cv::CAP_PROP_GAMMA, 100);
    cv::Scalar mean, before, after;
    read = ReadFrames(first, frame, 6);
    cv::meanStdDev(frame, mean, before);
    second.set(cv::CAP_PROP_CONTRAST, 60);
    read = ReadFrames(first, frame, 6) && read;
    cv::meanStdDev(frame, mean, after);
    Check(read && after[1] > before[1], "contrast 60 spreads the picture: deviation " +
                                            Text(before[1]) + " -> " + Text(after[1]));
    second.set(cv::CAP_PROP_CONTRAST, 0);

    // Frame sizes: OpenCV rebuilds its graph at the size asked for.
    const bool sized =
        first.set(cv::CAP_PROP_FRAME_WIDTH, 1600) && first.set(cv::CAP_PROP_FRAME_HEIGHT, 1200);
    read = ReadFrames(first, frame, 2);
    Check(sized && read && frame.cols == 1600 && frame.rows == 1200 &&
              first.get(cv::CAP_PROP_FRAME_WIDTH) == 1600 &&
              first.get(cv::CAP_PROP_FRAME_HEIGHT) == 1200,
          "1600x1200 set on the 500D gives frames of that size: " + Describe(read, frame));
    const bool otherSized =
        other.set(cv::CAP_PROP_FRAME_WIDTH, 752) && other.set(cv::CAP_PROP_FRAME_HEIGHT, 480);
    read = ReadFrames(other, small, 2);
    Check(otherSized && read && small.cols == 752 && small.rows == 480,
          "752x480 set on the 36D gives frames of that size: " + Describe(read, small));

    // Something else for the next round not to find.
    first.set(cv::CAP_PROP_EXPOSURE, 700);
    first.set(cv::CAP_PROP_GAIN, 24);
    read = ReadFrames(first, frame, 2);
    Check(read && Mean(frame) > 5,
          "the generic entry streams to the end of the round: " + Describe(read, frame));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::vector<std::string> names = VideoInputDevices();
    CoUninitialize();
    Cameras devices;
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("seen: device %zu: %s\n", i, names[i].c_str());
        Device* d = nullptr;
        if (names[i] == "QZ USB Camera")
            d = &devices.generic;
        else if (names[i].rfind("QZ USB Camera QZU3-500D", 0) == 0)
            d = &devices.big;
        else if (names[i].rfind("QZ USB Camera QZU2-36D", 0) == 0)
            d = &devices.small;
        if (d) *d = Device{static_cast<int>(i), names[i]};
    }
    Check(devices.generic.index >= 0 && devices.big.index >= 0 && devices.small.index >= 0,
          "the generic entry and both cameras' entries are listed");
    // Twice without the 500D's own entry, then with it.
    for (int r = 0; failures == 0 && r < rounds; ++r) {
        Round(r, devices, r >= 2);
        // Everything released: COM may unload the module, as OpenCV's hosts let it.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoFreeUnusedLibrariesEx(0, 0);
        Check(GetModuleHandleW(L"QZVideoSource.dll") == nullptr,
              "COM unloads the module once everything is released");
        CoUninitialize();
    }
    std::printf("%d check(s) failed\n", failures);
    return failures > 100 ? 100 : failures;
}

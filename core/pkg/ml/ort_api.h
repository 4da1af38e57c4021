// The part of ONNX Runtime's C interface (version 24) that the model runner
// calls, declared by hand: the library ships without headers and is loaded at
// run time with dlopen.
//
// The library exports one symbol, `OrtGetApiBase`; everything else is reached
// through the function table it hands out. The table only ever grows at its
// end, so a slot number stays valid in every later version. Only slots of
// versions up to 23 are used here. Internal to the ml package.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorelm::ml::ort {

// Opaque objects of the runtime.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

inline constexpr uint32_t kApiVersion = 24;

enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum OrtErrorCode : int { kOk = 0 };
enum ONNXTensorElementDataType : int { kElementFloat = 1, kElementUint8 = 2 };
enum ONNXType : int { kTypeTensor = 1 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };

struct OrtApi;

// Exactly two function pointers; fixed for every version.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// Signatures of the slots used, by their place in the table.
using GetErrorCodeFn = OrtErrorCode (*)(const OrtStatus*);                                          // 1
using GetErrorMessageFn = const char* (*)(const OrtStatus*);                                        // 2
using CreateEnvFn = OrtStatus* (*)(OrtLoggingLevel, const char*, OrtEnv**);                         // 3
using DisableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv*);                                     // 6
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void*, size_t, const OrtSessionOptions*,
                                                OrtSession**);                                       // 8
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t,
                             const char* const*, size_t, OrtValue**);                                // 9
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);                                 // 10
using CreateTensorWithDataAsOrtValueFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t,
                                                        ONNXTensorElementDataType, OrtValue**);      // 49
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void**);                                   // 51
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*);  // 60
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*);             // 61
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t);         // 62
using GetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*);     // 64
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);       // 65
using GetValueTypeFn = OrtStatus* (*)(const OrtValue*, ONNXType*);                                  // 67
using CreateCpuMemoryInfoFn = OrtStatus* (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo**);        // 69
using ReleaseEnvFn = void (*)(OrtEnv*);                                                             // 92
using ReleaseStatusFn = void (*)(OrtStatus*);                                                       // 93
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);                                               // 94
using ReleaseSessionFn = void (*)(OrtSession*);                                                     // 95
using ReleaseValueFn = void (*)(OrtValue*);                                                         // 96
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);                       // 99
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);                                       // 100

// The functions the runner uses, picked out of the runtime's table once.
struct Api {
  GetErrorCodeFn GetErrorCode = nullptr;
  GetErrorMessageFn GetErrorMessage = nullptr;
  CreateEnvFn CreateEnv = nullptr;
  DisableTelemetryEventsFn DisableTelemetryEvents = nullptr;
  CreateSessionFromArrayFn CreateSessionFromArray = nullptr;
  RunFn Run = nullptr;
  CreateSessionOptionsFn CreateSessionOptions = nullptr;
  CreateTensorWithDataAsOrtValueFn CreateTensorWithDataAsOrtValue = nullptr;
  GetTensorMutableDataFn GetTensorMutableData = nullptr;
  GetTensorElementTypeFn GetTensorElementType = nullptr;
  GetDimensionsCountFn GetDimensionsCount = nullptr;
  GetDimensionsFn GetDimensions = nullptr;
  GetTensorShapeElementCountFn GetTensorShapeElementCount = nullptr;
  GetTensorTypeAndShapeFn GetTensorTypeAndShape = nullptr;
  GetValueTypeFn GetValueType = nullptr;
  CreateCpuMemoryInfoFn CreateCpuMemoryInfo = nullptr;
  ReleaseEnvFn ReleaseEnv = nullptr;
  ReleaseStatusFn ReleaseStatus = nullptr;
  ReleaseMemoryInfoFn ReleaseMemoryInfo = nullptr;
  ReleaseSessionFn ReleaseSession = nullptr;
  ReleaseValueFn ReleaseValue = nullptr;
  ReleaseTensorTypeAndShapeInfoFn ReleaseTensorTypeAndShapeInfo = nullptr;
  ReleaseSessionOptionsFn ReleaseSessionOptions = nullptr;
};

// Reads the slots above out of the table `GetApi` returned. Every slot is one
// plain function pointer, so the table is read as an array of them.
inline Api ReadApi(const OrtApi* table) {
  auto slot = [table](size_t index) { return reinterpret_cast<void* const*>(table)[index]; };
  Api a;
  a.GetErrorCode = reinterpret_cast<GetErrorCodeFn>(slot(1));
  a.GetErrorMessage = reinterpret_cast<GetErrorMessageFn>(slot(2));
  a.CreateEnv = reinterpret_cast<CreateEnvFn>(slot(3));
  a.DisableTelemetryEvents = reinterpret_cast<DisableTelemetryEventsFn>(slot(6));
  a.CreateSessionFromArray = reinterpret_cast<CreateSessionFromArrayFn>(slot(8));
  a.Run = reinterpret_cast<RunFn>(slot(9));
  a.CreateSessionOptions = reinterpret_cast<CreateSessionOptionsFn>(slot(10));
  a.CreateTensorWithDataAsOrtValue = reinterpret_cast<CreateTensorWithDataAsOrtValueFn>(slot(49));
  a.GetTensorMutableData = reinterpret_cast<GetTensorMutableDataFn>(slot(51));
  a.GetTensorElementType = reinterpret_cast<GetTensorElementTypeFn>(slot(60));
  a.GetDimensionsCount = reinterpret_cast<GetDimensionsCountFn>(slot(61));
  a.GetDimensions = reinterpret_cast<GetDimensionsFn>(slot(62));
  a.GetTensorShapeElementCount = reinterpret_cast<GetTensorShapeElementCountFn>(slot(64));
  a.GetTensorTypeAndShape = reinterpret_cast<GetTensorTypeAndShapeFn>(slot(65));
  a.GetValueType = reinterpret_cast<GetValueTypeFn>(slot(67));
  a.CreateCpuMemoryInfo = reinterpret_cast<CreateCpuMemoryInfoFn>(slot(69));
  a.ReleaseEnv = reinterpret_cast<ReleaseEnvFn>(slot(92));
  a.ReleaseStatus = reinterpret_cast<ReleaseStatusFn>(slot(93));
  a.ReleaseMemoryInfo = reinterpret_cast<ReleaseMemoryInfoFn>(slot(94));
  a.ReleaseSession = reinterpret_cast<ReleaseSessionFn>(slot(95));
  a.ReleaseValue = reinterpret_cast<ReleaseValueFn>(slot(96));
  a.ReleaseTensorTypeAndShapeInfo = reinterpret_cast<ReleaseTensorTypeAndShapeInfoFn>(slot(99));
  a.ReleaseSessionOptions = reinterpret_cast<ReleaseSessionOptionsFn>(slot(100));
  return a;
}

}  // namespace vantorelm::ml::ort

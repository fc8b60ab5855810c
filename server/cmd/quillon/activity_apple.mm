// The server's activity on macOS: NSProcessInfo's beginActivityWithOptions:reason: and
// endActivity:. Built on Apple platforms only; when it is held is activity.cpp's.
#import <Foundation/Foundation.h>

#include "activity.h"

namespace quillon {

void* beginSystemActivity(std::string_view reason) {
  @autoreleasepool {
    NSString* why = [[NSString alloc] initWithBytes:reason.data() length:reason.size() encoding:NSUTF8StringEncoding];
    id<NSObject> activity = [[NSProcessInfo processInfo]
        beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep | NSActivityLatencyCritical
                          reason:why ? why : @"live room"];
#if !__has_feature(objc_arc)
    [why release];
#endif
    // Kept (retained) until endActivity:.
    return const_cast<void*>(CFBridgingRetain(activity));
  }
}

void endSystemActivity(void* token) {
  if (!token) return;
  @autoreleasepool {
    id<NSObject> activity = CFBridgingRelease(token);
    [[NSProcessInfo processInfo] endActivity:activity];
  }
}

}  // namespace quillon

// The program's activity on macOS: NSProcessInfo's beginActivityWithOptions:reason: and
// endActivity:. Built on Apple platforms only; when it is held is app_activity.cpp's.
#import <Foundation/Foundation.h>

#include <string>

#include "platform/app_activity.h"

namespace quillon {

void* begin_system_activity(std::string_view reason) {
  @autoreleasepool {
    NSString* why = [[NSString alloc] initWithBytes:reason.data() length:reason.size() encoding:NSUTF8StringEncoding];
    // User-initiated work that App Nap leaves alone; the system may still sleep when idle (the
    // keep-awake tool decides that). The token is kept (retained) until endActivity:.
    id<NSObject> activity =
        [[NSProcessInfo processInfo] beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                                                       reason:why ? why : @"live room"];
#if !__has_feature(objc_arc)
    [why release];
#endif
    return const_cast<void*>(CFBridgingRetain(activity));
  }
}

void end_system_activity(void* token) {
  if (!token) return;
  @autoreleasepool {
    id<NSObject> activity = CFBridgingRelease(token);
    [[NSProcessInfo processInfo] endActivity:activity];
  }
}

}  // namespace quillon

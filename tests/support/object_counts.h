// Counting the objects of a class alive now, by the name of its object counter
// (qel::ObjectCounter), for tests that let objects go and must find none of them left, and the
// objects made so far, for tests that must find none made. Any thread.
#pragma once

namespace vexo_test {

// Objects counted under name that were made and are not destroyed yet; 0 for a name that was
// never counted.
long live_objects(const char* name);
// Objects counted under name that were made so far, alive or gone.
long made_objects(const char* name);

}  // namespace vexo_test

// Imported first by a test file: its dates are made in New York's zone, where the clocks move
// in March and November. restoreZone puts the runner's zone back.
const previous = process.env.TZ;
process.env.TZ = 'America/New_York';

export function restoreZone() {
  if (previous === undefined) delete process.env.TZ;
  else process.env.TZ = previous;
}

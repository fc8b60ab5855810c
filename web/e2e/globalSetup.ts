// Builds the UI once for the whole run.
import { buildUI } from './ui';

export default async function setup() {
  await buildUI();
}

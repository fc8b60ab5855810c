export * from './records';
export * from './speech';
export * from './live';
export * from './http';
export * from './sessionRecord';

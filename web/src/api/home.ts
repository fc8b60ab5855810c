// The cloud account: status, sign-in, SMS codes, registration, sign-out, balance, models.
import type { Account, Model, Status } from '../types';
import type { RequestJson } from './request';

export const homeRoutes = (req: RequestJson) => ({
  homeStatus: () => req<Status>('GET', '/api/home/status'),
  homeLogin: (phone: string, password: string) => req<Status>('POST', '/api/home/login', { phone, password }),
  homeSendSms: (phone: string, scene: string) => req<void>('POST', '/api/home/sms', { phone, scene }),
  homeRegister: (phone: string, password: string, code: string, registerCode: string) =>
    req<Status>('POST', '/api/home/register', { phone, password, code, registerCode }),
  homeLogout: () => req<Status>('POST', '/api/home/logout'),
  homeAccount: () => req<Account>('GET', '/api/home/account'),
  listModels: () => req<Model[]>('GET', '/api/models'),
});

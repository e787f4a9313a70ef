'use strict';
// User accounts: registration with a password ("user/register") or with a
// social provider's token ("user/register/google", "user/register/facebook"),
// and the change of the signed-in user's password or name ("user/update").
//
// A registration's refusal is a 200 with an "error" word: "invalid_user_id"
// (empty, blanks, longer than 64), "exist_user_id", "exist_email" (another
// account has that address as its "email"), "invalid_password" (shorter than
// `minPasswordLength`, 4 by default; own accounts only).

const { api } = require('../lib/api');

module.exports.register = function register(app, store) {
  const minPassword = () => (app.config.minPasswordLength === undefined ? 4 : Number(app.config.minPasswordLength));

  const registerUser = (provider) => (ctx) => {
    const b = ctx.body;
    const userId = typeof b.user_id === 'string' ? b.user_id : '';
    const password = typeof b.password === 'string' ? b.password : '';
    if (userId === '' || userId.length > 64 || /\s/.test(userId)) return ctx.json({ error: 'invalid_user_id' });
    if (store.users.has(userId)) return ctx.json({ error: 'exist_user_id' });
    const lower = userId.toLowerCase();
    for (const u of store.users.values()) {
      if (typeof u.email === 'string' && u.email.toLowerCase() === lower) return ctx.json({ error: 'exist_email' });
    }
    if (provider === 0 && password.length < minPassword()) return ctx.json({ error: 'invalid_password' });
    store.addUser({
      user_id: userId,
      password: provider === 0 ? password : '',
      provider,
      user_token: provider === 0 ? '' : String(b.user_token || ''),
      email: userId.includes('@') ? userId : '',
    });
    ctx.json({ user_id: userId });
  };
  api(app, store, 'user/register', registerUser(0));
  api(app, store, 'user/register/google', registerUser(1));
  api(app, store, 'user/register/facebook', registerUser(2));

  api(app, store, 'user/update', (ctx) => {
    const user = ctx.identity.user;
    const b = ctx.body;
    if (typeof b.password === 'string' && b.password !== '') {
      if (b.password.length < minPassword()) return ctx.json({ error: 'invalid_password' }, 400);
      user.password = b.password;
    }
    if (typeof b.user_name === 'string' && b.user_name !== '') user.user_name = b.user_name;
    ctx.json({});
  }, { auth: 'user' });
};
